# Sourced by the web UI benches after h_isolate: a namespace $R for `up` from a static map,
# $H_DIR/r.json (its identity) and $H_DIR/map (one peer that never answers).
h_etc_overlay
R=$(h_netns r)
h_client r "wr$H_ID" 51820
h_client p "wp$H_ID" 51820
printf '{"local_address": {"addr": "100.64.0.1", "prefix": 16},
  "peers": [{"public_key": "%s", "allowed_ips": [{"addr": "100.64.0.2", "prefix": 32}],
             "endpoint": "192.0.2.2:51820", "keepalive_secs": 25}], "routes": []}\n' "$(cat "$H_DIR/p.pub")" >"$H_DIR/map"
