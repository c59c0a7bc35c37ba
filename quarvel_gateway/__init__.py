"""quarvel-gateway: runs a plant's bridges from one TOML file as an unattended service.
A supervisor process keeps one child process per bridge and serves metrics and health."""
