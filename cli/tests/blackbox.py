#!/usr/bin/python3
"""The built sivex program as a black box: arguments and environment in, exit
status, streams and key lines out. Usage: blackbox.py PATH-TO-SIVEX"""

import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

from nacl.public import PrivateKey

SIVEX = os.path.abspath(sys.argv[1])
TMP = tempfile.mkdtemp(prefix="sivex-blackbox-")
failures = []


def run(args, env_extra=None, env_drop=(), wrap=()):
    env = {k: v for k, v in os.environ.items() if k not in env_drop and not k.startswith("SIVEX_")}
    env.update(env_extra or {})
    p = subprocess.run(list(wrap) + [SIVEX] + args, env=env, capture_output=True, timeout=30)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def check(name, ok, detail=""):
    if not ok:
        failures.append(f"{name}: {detail}")


def path(name):
    return os.path.join(TMP, name)


# ---- argument table: args -> exit status, which stream speaks, what it must hold.
UP_REACHES_COMMAND = ["up", "--userspace", "--management-url", "http://127.0.0.1:9"]
ARGV_TABLE = [
    # args, exit, stream that holds the text ("out"/"err"), must contain, other stream empty
    ([], 2, "err", ["Usage: sivex [OPTIONS] <COMMAND>", "gen-key", "service"]),
    (["--version"], 0, "out", ["sivex 0.2.40\n"]),
    (["-V"], 0, "out", ["sivex 0.2.40\n"]),
    (["--help"], 0, "out", ["Usage: sivex", "--config <CONFIG>", "[default: /etc/sivex/config.json]"]),
    (["help"], 0, "out", ["Usage: sivex [OPTIONS] <COMMAND>", "gen-key"]),
    (["help", "up"], 0, "out", ["Usage: sivex up [OPTIONS]", "--web-port <WEB_PORT>", "[default: 8088]"]),
    (["up", "--help"], 0, "out", ["Usage: sivex up [OPTIONS]", "--hostname <HOSTNAME>", "[default: sivex-rs]"]),
    (["service", "help"], 0, "out", ["Usage: sivex service [OPTIONS] <COMMAND>", "uninstall"]),
    (["service", "--help"], 0, "out", ["install", "Birim dosyalarini kaldir (kimlik ve ayarlar korunur)"]),
    (["service"], 2, "err", ["Usage: sivex service [OPTIONS] <COMMAND>", "uninstall"]),
    (["init", "--config", path("init.json")], 2, "err", ["--management-url", "Usage: sivex init"]),
    (["up", "--once", "--once", "--config", path("once.json")], 2, "err", ["'--once'", "Usage: sivex up"]),
    (["up", "--web-port", "65536", "--config", path("wp.json")], 2, "err", ["65536", "Usage: sivex up"]),
    (["up", "--web-port", "0x10", "--config", path("wp.json")], 2, "err", ["0x10"]),
    (["up", "--wg-port", "-1", "--config", path("wp.json")], 2, "err", ["--wg-port"]),
    (["--config", "a", "status", "--config", "b"], 2, "err", ["'--config'"]),
    (["up", "-V"], 2, "err", ["-V"]),
    (["frob"], 2, "err", ["frob", "Usage: sivex"]),
]

for args, status, stream, needles in ARGV_TABLE:
    name = "argv " + " ".join(args)
    code, out, err = run(args)
    check(name, code == status, f"exit {code}, want {status}; stderr={err!r}")
    text, other = (out, err) if stream == "out" else (err, out)
    for n in needles:
        check(name, n in text, f"{n!r} not in {stream}: {text!r}")
    check(name, other == "", f"the other stream is not empty: {other!r}")
check("init writes nothing on a usage error", not os.path.exists(path("init.json")))

# The help subcommand prints, on standard output, exactly what --help prints.
HELP_PAIRS = [
    (["help"], ["--help"]),
    (["help", "up"], ["up", "--help"]),
    (["help", "service", "install"], ["service", "install", "--help"]),
    (["service", "help"], ["service", "--help"]),
    (["service", "help", "install"], ["service", "install", "--help"]),
]
for by_command, by_option in HELP_PAIRS:
    name = "help form " + " ".join(by_command)
    want = run(by_option)
    got = run(by_command)
    check(name, got == (0, want[1], ""), f"got {got!r}, want {(0, want[1], '')!r}")

# A web port of 0 is accepted: the arguments reach the command, which then fails
# with an error of its own (exit 1), never a usage error.
for extra in (["--web-port", "0"], ["--web-port", "65535", "--web", "--web-password", ""], ["--ice"]):
    code, _, err = run(UP_REACHES_COMMAND + extra + ["--config", path("up-accept.json")])
    check("accepted " + " ".join(extra), code == 1, f"exit {code}; stderr={err!r}")
    check("accepted " + " ".join(extra), err.startswith("Error: "), err)

# --config before and after the command: the same effect.
before = run(["--config", path("none.json"), "status"])
after = run(["status", "--config", path("none.json")])
check("--config before/after", before == after, f"{before!r} != {after!r}")
check("--config before/after", before[0] == 0 and path("none.json") in before[1], repr(before))

# ---- no option is read from the environment.
code, out, err = run(["init", "--config", path("env-init.json")],
                     env_extra={"MANAGEMENT_URL": "http://env.invalid", "SIVEX_MANAGEMENT_URL": "http://env.invalid"})
check("MANAGEMENT_URL in the environment", code == 2 and not os.path.exists(path("env-init.json")), repr((code, err)))
code, _, err = run(UP_REACHES_COMMAND + ["--config", path("env-up.json")], env_extra={"WEB_PORT": "99999"})
check("WEB_PORT in the environment", code == 1, f"exit {code}; stderr={err!r}")
plain = run(["status", "--config", path("none.json")])
with_env = run(["status", "--config", path("none.json")],
               env_extra={"CONFIG": path("env.json"), "WEB_PORT": "99999", "HOSTNAME": "x"})
check("CONFIG/WEB_PORT in the environment", plain == with_env, f"{plain!r} != {with_env!r}")

# CONFIG must not replace the default path. That run reads the default path, so it
# goes into a private mount namespace with /etc under an overlay: nothing it might
# import or write reaches the host.
if os.geteuid() == 0 and shutil.which("unshare"):
    code, out, err = run(["init", "--management-url", "http://env-only.invalid", "--config", path("env.json")])
    check("init for the CONFIG row", code == 0, err)
    for d in ("upper", "work"):
        os.mkdir(path(d))
    wrap = ["unshare", "-m", "--propagation", "private", "sh", "-c",
            f'mount -t overlay -o lowerdir=/etc,upperdir={path("upper")},workdir={path("work")} overlay /etc'
            ' && exec "$0" "$@"']
    with_env = run(["status"], env_extra={"CONFIG": path("env.json")}, wrap=wrap)
    plain = run(["status"], wrap=wrap)
    check("CONFIG in the environment (default path)", with_env == plain, f"{with_env!r} != {plain!r}")
    check("CONFIG in the environment (default path)", "env-only.invalid" not in with_env[1], repr(with_env))
    check("CONFIG in the environment (default path)", with_env[0] == 0, repr(with_env))

# ---- gen-key against wireguard-tools and PyNaCl, a few hundred keys.
KEY_RE = r"[A-Za-z0-9+/]{43}="
privs = []
with ThreadPoolExecutor(max_workers=8) as pool:
    runs = list(pool.map(lambda _: run(["gen-key", "--config", path("never.json")]), range(300)))
for code, out, err in runs:
    m = re.fullmatch(rf"private: ({KEY_RE})\npublic:  ({KEY_RE})\n", out)
    if code != 0 or not m or err:
        check("gen-key output", False, repr((code, out, err)))
        break
    privs.append((m.group(1), m.group(2)))
check("gen-key touches no file", not os.path.exists(path("never.json")))
check("gen-key keys differ", len({p for p, _ in privs}) == len(privs))
for priv, pub in privs:
    raw = base64.b64decode(priv)
    nacl_pub = base64.b64encode(bytes(PrivateKey(raw).public_key)).decode()
    check("gen-key vs PyNaCl", nacl_pub == pub, f"{priv}: {pub} != {nacl_pub}")
# wg pubkey reads one key per run: eight shell loops share the keys.
def wg_pubkeys(keys):
    p = subprocess.run(["sh", "-c", "while read k; do echo \"$k\" | wg pubkey; done"],
                       input="".join(k + "\n" for k in keys), capture_output=True, text=True, timeout=60)
    check("wg pubkey ran", p.returncode == 0, p.stderr)
    return p.stdout.split()


chunks = [[p for p, _ in privs[i::8]] for i in range(8)]
with ThreadPoolExecutor(max_workers=8) as pool:
    wg_pubs = list(pool.map(wg_pubkeys, chunks))
want = [[pub for _, pub in privs[i::8]] for i in range(8)]
check("gen-key vs wg pubkey", wg_pubs == want and len(privs) == 300, "public keys differ")

# ---- the log filter on the program's own output. `up --userspace` logs its first
# events and then fails, so it shows the filter and the line format without a network.
LINE_RE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) [\w:]+: .*")


def log_run(value, tag, extra=()):
    env = {} if value is None else {"SIVEX_LOG": value}
    code, out, err = run(UP_REACHES_COMMAND + list(extra) + ["--config", path(f"log-{tag}.json")], env_extra=env)
    lines = out.splitlines()
    # Timestamps and the per-row path differ between runs; the rest must not.
    shape = [re.sub(r"^\S+ ", "", l).replace(f"log-{tag}.json", "C") for l in lines]
    return code, lines, shape, err


code, lines, unset_shape, err = log_run(None, "unset")
check("log: up fails with its own error", code == 1, f"exit {code}; {err!r}")
check("log unset: lines", len(lines) >= 1, repr(lines))
check("log unset: format", all(LINE_RE.fullmatch(l) for l in lines), repr(lines))
check("log unset: no debug", not any(" DEBUG " in l or " TRACE " in l for l in lines), repr(lines))
check("log unset: new config event",
      any(re.fullmatch(r"\S{27}  INFO sivex: initialized new config \(fresh key\) path=\S+", l) for l in lines),
      repr(lines))
check("log unset: starting engine",
      any(re.fullmatch(r"\S{27}  INFO sivex: starting engine mgmt=http://127\.0\.0\.1:9 iface=wt0 ice=true", l)
          for l in lines), repr(lines))
_, _, shape, ice_err = log_run(None, "ice", ["--ice"])
check("up --ice is up without it", shape == unset_shape, f"{shape!r} != {unset_shape!r}")
check("up --ice is up without it", ice_err == err, f"{ice_err!r} != {err!r}")
_, lines, shape, _ = log_run("sivex=debug", "debug")
check("log sivex=debug: format", all(LINE_RE.fullmatch(l) for l in lines) and len(lines) >= len(unset_shape),
      repr(lines))
check("log sivex=debug: only sivex targets", all(re.match(r"\S+ +\w+ sivex", l) for l in lines), repr(lines))
_, _, shape, _ = log_run("sivex=loud", "loud")
check("log sivex=loud: as unset", shape == unset_shape, f"{shape!r} != {unset_shape!r}")
_, lines, _, err = log_run("", "empty")
check("log empty: nothing", lines == [] and err.startswith("Error: "), repr((lines, err)))
_, lines, _, _ = log_run("other=trace", "other")
check("log other=trace: nothing of sivex", lines == [], repr(lines))

shutil.rmtree(TMP, ignore_errors=True)
for f in failures:
    print("FAIL", f)
print(f"{'FAILED' if failures else 'passed'}: {len(failures)} failure(s)")
sys.exit(1 if failures else 0)
