# The packaged unit: the example's header (how to copy it by hand) becomes the package's own,
# and the command lives in /usr/bin (ExecStart= and the check of ExecReload=).
1,/^\[Unit\]/{
  /^#/d
  /^\[Unit\]/i\
# quarvel-gateway.service, installed by the quarvel package. The plant is /etc/quarvel/plant.toml;\
# after editing it: systemctl enable --now quarvel-gateway. Local changes: systemctl edit.
}
s|/usr/local/bin/|/usr/bin/|g
