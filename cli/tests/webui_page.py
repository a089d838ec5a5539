"""The web page in headless Chromium, driven over the DevTools protocol.

Usage: webui_page.py DEVTOOLS_PORT URL AUTHORIZATION IFACE UCI_DIR SCREENSHOT FAULTS_DIR INIT_LOG

Loads the page with credentials (sent as a header: credentials in the URL would
make the page's own relative requests fail), reads the status rows of the real
`up`, checks the page's formatting rules, submits the settings form and checks
that it reached uci, and keeps a screenshot. Then uci fails on cue (a file in
FAULTS_DIR named after the command, see webui_e2e.sh): a page whose settings
could not be read says so and cannot save, and a save whose commit failed says
so and reloads nothing (INIT_LOG lists the reloads).
"""
import asyncio
import base64
import json
import os
import sys
import time
import urllib.request

import websockets

DEVTOOLS, URL, AUTH, IFACE, UCI_DIR, SHOT, FAULTS, INIT_LOG = sys.argv[1:9]


class Page:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    async def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        await self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        while True:
            msg = json.loads(await self.ws.recv())
            if msg.get("id") == my_id:
                if "error" in msg:
                    raise RuntimeError(f"{method}: {msg['error']}")
                return msg.get("result", {})

    async def js(self, expr):
        r = await self.call("Runtime.evaluate", expression=expr, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise RuntimeError(f"{expr}: {r['exceptionDetails']}")
        return r["result"].get("value")

    async def until(self, expr, want, timeout=15.0):
        deadline = time.monotonic() + timeout
        got = None
        while time.monotonic() < deadline:
            got = await self.js(expr)
            if got == want:
                return
            await asyncio.sleep(0.1)
        raise AssertionError(f"{expr}: wanted {want!r}, last {got!r}")


def check(what, got, want):
    if got != want:
        raise AssertionError(f"{what}: wanted {want!r}, got {got!r}")
    print(f"ok   {what}", flush=True)


ROWS = "JSON.stringify([...document.querySelectorAll('.row')].map(r => [r.children[0].textContent, r.children[1].textContent]))"
SERVICE = "(() => { const b = document.querySelector('#st-service .badge'); return b ? [b.textContent, b.className] : null; })()"


def reloads():
    try:
        with open(INIT_LOG) as f:
            return [line for line in f if line.endswith(" reload\n")]
    except FileNotFoundError:
        return []


def committed():
    with open(os.path.join(UCI_DIR, "sivex")) as f:
        return f.read()


def fault(name, on):
    path = os.path.join(FAULTS, name)
    if on:
        open(path, "w").close()
    else:
        os.unlink(path)


# Null while a new load has no such element yet.
MSG = "(() => { const m = document.getElementById('msg'); return m ? [m.textContent, m.style.color] : null; })()"
SAVE_OFF = "(() => { const b = document.getElementById('save'); return b ? b.disabled : null; })()"


def uci_log():
    with open(os.path.join(UCI_DIR, ".log")) as f:
        return [json.loads(line) for line in f]


async def main():
    # Only Chromium coming up, which a busy machine may take many seconds over.
    deadline = time.monotonic() + 30
    while True:
        try:
            targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{DEVTOOLS}/json", timeout=2))
            ws_url = next(t["webSocketDebuggerUrl"] for t in targets if t["type"] == "page")
            break
        except (OSError, StopIteration):
            if time.monotonic() > deadline:
                raise
            await asyncio.sleep(0.2)
    async with websockets.connect(ws_url, max_size=None) as ws:
        page = Page(ws)
        await page.call("Network.enable")
        await page.call("Network.setExtraHTTPHeaders", headers={"Authorization": AUTH})
        await page.call("Page.enable")
        await page.call("Emulation.setDeviceMetricsOverride", width=800, height=1100, deviceScaleFactor=1, mobile=False)
        await page.call("Page.navigate", url=URL)

        # The real engine's status: the map's one peer, handshaken.
        await page.until(SERVICE, ["connected", "badge good"])
        await page.until("document.getElementById('st-peers').textContent", "1 / 1")
        rows = json.loads(await page.js(ROWS))
        check("rows", [r[0] for r in rows],
              ["Service", "Interface", "Overlay address", "Relay", "Peers connected", "Last update"])
        values = dict(rows)
        check("interface", values["Interface"], f"{IFACE} (up)")
        check("overlay address", values["Overlay address"], "100.64.0.1/16")
        check("relay", values["Relay"], "not connected")
        assert values["Last update"].endswith("s ago"), values

        # The stored settings; secrets only as "set" badges.
        await page.until("document.getElementById('management_url').value", "https://mesh.example:443")
        check("settings", await page.js(
            "[...['enabled','hostname','log_level','setup_key','web_password']].map(f => document.getElementById(f).value)"
            ".concat([document.getElementById('setup_key_set').hidden, document.getElementById('web_password_set').hidden])"),
            ["1", "", "info", "", "", False, True])

        # The page's own formatting rules, on chosen records.
        check("ages", await page.js("[-1, 0, 59, 60, 3599, 3600, 7300].map(fmtAge)"),
              ["—", "0s ago", "59s ago", "1m ago", "59m ago", "1h ago", "2h ago"])
        for state, want in (("needs-login", ["needs-login", "badge bad"]), ("", ["down", "badge bad"]),
                            ("connected", ["connected", "badge good"])):
            got = await page.js(
                "(() => { showStatus({state: %s, iface: 'wx', iface_up: false, address: null, relay_connected: true,"
                " connected_peers: 0, peer_count: 4, age_secs: 75});"
                " return [...%s, document.getElementById('st-iface').textContent,"
                " document.getElementById('st-address').textContent, document.getElementById('st-relay').textContent,"
                " document.getElementById('st-peers').textContent, document.getElementById('st-age').textContent]; })()"
                % (json.dumps(state), SERVICE))
            check(f"state {state!r}", got, want + ["wx (down)", "—", "connected", "0 / 4", "1m ago"])
        await page.js("refreshStatus()")

        # Saving: blank secrets are kept, the rest reaches uci in form order.
        before = len(uci_log())
        await page.js("document.getElementById('hostname').value = 'r-web';"
                      "document.getElementById('management_url').value = 'https://mesh2.example:443';"
                      "document.getElementById('log_level').value = 'debug';"
                      "document.getElementById('save').click()")
        await page.until("document.getElementById('msg').textContent", "Saved. Service reloading…")
        check("button enabled again", await page.js("document.getElementById('save').disabled"), False)
        check("uci runs", uci_log()[before:], [
            ["uci", "set", "sivex.main.enabled=1"],
            ["uci", "set", "sivex.main.management_url=https://mesh2.example:443"],
            ["uci", "set", "sivex.main.hostname=r-web"],
            ["uci", "set", "sivex.main.log_level=debug"],
            ["uci", "commit", "sivex"]])
        # After 2.5 s the page reads the settings back.
        await page.until("document.getElementById('hostname').value", "r-web", timeout=6)
        await page.until(SERVICE, ["connected", "badge good"])
        shot = await page.call("Page.captureScreenshot", format="png")
        with open(SHOT, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        print(f"screenshot: {SHOT}", flush=True)

        # Settings that could not be read: the page says why and cannot save; nothing is set,
        # committed or reloaded, however the form is submitted.
        deadline = time.monotonic() + 10
        while not reloads() and time.monotonic() < deadline:  # the save's reload, a second after it
            await asyncio.sleep(0.1)
        before, reloaded, stored = len(uci_log()), len(reloads()), committed()
        fault("show_sivex.main", True)
        await page.call("Page.navigate", url=URL)
        await page.until(MSG, ["Settings could not be read: uci show sivex.main failed (exit status: 1): uci: I/O error",
                               "var(--bad)"])
        check("save disabled after a failed read", await page.js(SAVE_OFF), True)
        check("fields not filled", await page.js("document.getElementById('hostname').value"), "")
        await page.js("document.getElementById('save').click(); document.getElementById('cfg').requestSubmit()")
        await asyncio.sleep(1.5)
        check("nothing set or committed after a failed read",
              [a for a in uci_log()[before:] if a[1] in ("set", "commit", "revert")], [])
        check("no reload after a failed read", len(reloads()), reloaded)
        check("settings kept after a failed read", committed(), stored)
        # Read again with the next refresh once uci reads: Save comes back.
        fault("show_sivex.main", False)
        await page.until(SAVE_OFF, False, timeout=12)
        check("settings read again", await page.js(
            "[document.getElementById('hostname').value, document.getElementById('msg').textContent]"), ["r-web", ""])

        # A commit that fails: the error in red, the button back, nothing stored, nothing reloaded.
        fault("commit_sivex", True)
        await page.js("document.getElementById('hostname').value = 'r-lost'; document.getElementById('save').click()")
        await page.until(MSG, ["Error: uci commit sivex failed (exit status: 1): uci: I/O error", "var(--bad)"])
        check("save enabled after a failed save", await page.js(SAVE_OFF), False)
        await asyncio.sleep(1.5)
        check("no reload after a failed commit", len(reloads()), reloaded)
        check("settings kept after a failed commit", committed(), stored)
        check("the failed save's changes dropped", uci_log()[-1], ["uci", "revert", "sivex"])
        fault("commit_sivex", False)
        await page.call("Page.navigate", url=URL)
        await page.until("(() => { const h = document.getElementById('hostname'); return h ? h.value : null; })()",
                         "r-web")  # r-lost was not kept
        await page.until(SAVE_OFF, False)

        # A save that worked, then a reading that fails: the form no longer shows what is stored
        # for certain, so Save goes off again, with why, until the settings read again.
        fault("show_sivex.main", True)
        await page.js("document.getElementById('save').click()")  # as read: the end's checks want r-web stored
        await page.until(MSG, ["Saved. Service reloading…", "var(--good)"])
        await page.until(MSG, ["Settings could not be read: uci show sivex.main failed (exit status: 1): uci: I/O error",
                               "var(--bad)"], timeout=6)
        check("save disabled after a later failed read", await page.js(SAVE_OFF), True)
        fault("show_sivex.main", False)
        await page.until(SAVE_OFF, False, timeout=12)
        check("settings read again after a later failed read", await page.js(
            "[document.getElementById('hostname').value, document.getElementById('msg').textContent]"), ["r-web", ""])


asyncio.run(main())
print("page: all checks passed")
