#!/usr/bin/python3
"""`up --userspace` as a black box: it logs its start-up decisions and then
stops before touching the host, which shows the configuration bootstrap and
overrides, the direct-path choice and the setup-key order without a network.
Usage: up_userspace.py PATH-TO-SIVEX"""

import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

SIVEX = os.path.abspath(sys.argv[1])
TMP = tempfile.mkdtemp(prefix="sivex-up-")
URL = "http://127.0.0.1:9"
SECRET = "k-secret-7f3a"
USERSPACE = "Error: this build has no userspace WG support (rebuild with --features userspace)\n"
NO_KEY = "no setup key — re-authenticating as a registered peer source=grpc hostname=sivex-rs"
WITH_KEY = "registering with setup key source=grpc hostname=sivex-rs"
failures = []


def check(name, ok, detail=""):
    if not ok:
        failures.append(f"{name}: {detail}")


def gen_private():
    out = subprocess.run([SIVEX, "gen-key"], capture_output=True, text=True, check=True).stdout
    return re.search(r"^private: (\S+)$", out, re.M).group(1)


KEY = gen_private()


def write_config(name, **extra):
    path = os.path.join(TMP, name)
    with open(path, "w") as f:
        json.dump({"management_url": URL, "private_key": KEY, **extra}, f)
    return path


def run(config, args, env=None):
    base = {k: v for k, v in os.environ.items() if not k.startswith(("SIVEX_", "NB_"))}
    full = {k.encode(): v if isinstance(v, bytes) else v.encode() for k, v in base.items()}
    for k, v in (env or {}).items():
        full[k.encode()] = v if isinstance(v, bytes) else v.encode()
    p = subprocess.run([SIVEX, "--config", config, "up", "--userspace"] + args, env=full, capture_output=True,
                       timeout=30)
    messages = [re.sub(r"^\S+ +\w+ sivex: ", "", l) for l in p.stdout.decode("utf-8", "replace").splitlines()]
    return p.returncode, messages, p.stderr.decode("utf-8", "replace"), p.stdout.decode("utf-8", "replace")


# config extras, args, env, expected messages in order (after "starting engine ...").
TABLE = [
    ("nothing set", {}, [], {}, [NO_KEY]),
    ("empty SIVEX_SETUP_KEY wins over NB_SETUP_KEY", {}, [], {"SIVEX_SETUP_KEY": "", "NB_SETUP_KEY": SECRET}, [NO_KEY]),
    ("option wins over the environment", {}, ["--setup-key", SECRET], {"SIVEX_SETUP_KEY": ""}, [WITH_KEY]),
    ("invalid UTF-8 counts as unset", {"setup_key": SECRET}, [], {"SIVEX_SETUP_KEY": b"\xff", "NB_SETUP_KEY": ""},
     [NO_KEY]),
    ("NB_SETUP_KEY after SIVEX_SETUP_KEY", {}, [], {"NB_SETUP_KEY": SECRET}, [WITH_KEY]),
    ("environment before the configuration", {"setup_key": ""}, [], {"SIVEX_SETUP_KEY": SECRET}, [WITH_KEY]),
    ("the configuration's key", {"setup_key": SECRET}, [], {}, [WITH_KEY]),
    ("a static map ignores the setup key", {}, ["--network-map", "m.json", "--setup-key", SECRET],
     {"SIVEX_SETUP_KEY": SECRET}, ["using static network map source=static map=m.json"]),
]

for name, extra, args, env, expected in TABLE:
    cfg = write_config("row.json", **extra)
    code, messages, err, out = run(cfg, args, env)
    check(name + ": exit", code == 1 and err == USERSPACE, f"{code} {err!r}")
    check(name + ": lines", messages == [f"starting engine mgmt={URL} iface=wt0 ice=true"] + expected, repr(messages))
    check(name + ": key never shown", SECRET not in out + err, out)

# Direct paths: --no-ice turns them off; a configuration's false stays false with --ice.
for name, extra, args, ice in [("default", {}, [], "true"), ("--no-ice", {}, ["--no-ice"], "false"),
                               ("config false, --ice", {"ice": False}, ["--ice"], "false"),
                               ("config true, --no-ice", {"ice": True}, ["--no-ice"], "false")]:
    code, messages, _, _ = run(write_config("ice.json", **extra), args)
    check("ice " + name, code == 1 and messages[:1] == [f"starting engine mgmt={URL} iface=wt0 ice={ice}"],
          repr(messages))

# No configuration and no URL: the load error, before any log line.
missing = os.path.join(TMP, "none", "c.json")
code, messages, err, _ = run(missing, [])
check("no config, no URL", code == 1 and messages == [] and err == (
    "Error: no config found and no --management-url given (run `init` or pass --management-url)\n"),
      f"{code} {messages!r} {err!r}")
check("no config, no URL: nothing written", not os.path.exists(missing))

# No configuration, a URL and a port: a fresh one is created, private to its owner.
code, messages, err, _ = run(missing, ["--management-url", URL, "--wg-port", "51999"])
check("new config: lines", code == 1 and err == USERSPACE and messages[:2] == [
    f"initialized new config (fresh key) path={missing}", f"starting engine mgmt={URL} iface=wt0 ice=true"],
      repr(messages))
with open(missing) as f:
    created = json.load(f)
check("new config: port", created.get("wg_port") == 51999, repr(created))
check("new config: mode", stat.S_IMODE(os.stat(missing).st_mode) == 0o600, oct(os.stat(missing).st_mode))

# An existing configuration with another URL: the URL is replaced, the key kept.
cfg = write_config("override.json")
code, messages, _, _ = run(cfg, ["--management-url", "http://127.0.0.1:10"])
with open(cfg) as f:
    saved = json.load(f)
check("override: file", saved["management_url"] == "http://127.0.0.1:10" and saved["private_key"] == KEY,
      repr(saved))
check("override: used", messages[:1] == ["starting engine mgmt=http://127.0.0.1:10 iface=wt0 ice=true"],
      repr(messages))

shutil.rmtree(TMP, ignore_errors=True)
for f in failures:
    print("FAIL", f)
print(f"{'FAILED' if failures else 'passed'}: {len(failures)} failure(s)")
sys.exit(1 if failures else 0)
