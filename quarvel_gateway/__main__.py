"""`python3 -m quarvel_gateway`: the same entry point as the `quarvel-gateway` command."""
from quarvel_gateway.launch import main

raise SystemExit(main())
