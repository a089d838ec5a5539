// The web UI's one page: status and settings, self-contained (inline style and
// script, nothing fetched from elsewhere). API values only ever reach the page
// through textContent and .value, never as markup.
#include "webui.hpp"

namespace sivex::webui {

// The page talks to the server through three requests. GET /api/status fills the status card at
// load and every five seconds. GET /api/config fills the form. A form-urlencoded POST sends all
// six FIELDS to /api/config, and only a JSON reply with ok === true counts as saved. The two
// secret inputs are emptied after each fill and each save, so the page shows only their *_set
// flags. A negative age_secs shows as a dash. After a save it waits 2.5 s, then refreshes both. A
// failed settings read is retried on each five-second tick.
const std::string_view kIndexHtml = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>sivex — mesh router client</title>
<style>
:root{--bg:#0f1419;--card:#1a2029;--text:#e6e9ef;--muted:#8b94a3;--good:#3ecf8e;--bad:#ef5350;--accent:#4f9cf9;--border:#2a3340}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--text);font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
main{max-width:680px;margin:0 auto;padding:24px 16px}
header h1{margin:0;font-size:22px}
header p{margin:4px 0 20px;color:var(--muted)}
.card{background:var(--card);border:1px solid var(--border);border-radius:10px;padding:16px 18px;margin-bottom:18px}
.card h2{margin:0 0 12px;font-size:16px;color:var(--accent)}
.row{display:flex;justify-content:space-between;padding:7px 0;border-top:1px solid var(--border)}
.row:first-of-type{border-top:0}
.row .label{color:var(--muted)}
.badge{display:inline-block;padding:1px 9px;border-radius:10px;font-size:13px;font-weight:600;color:var(--bg)}
.badge.good{background:var(--good)}
.badge.bad{background:var(--bad)}
.badge.small{font-size:11px;padding:0 6px;margin-left:6px;vertical-align:middle}
label{display:block;margin:12px 0 4px;color:var(--muted)}
input,select{width:100%;padding:8px 10px;border-radius:6px;border:1px solid var(--border);background:var(--bg);color:var(--text);font:inherit}
input:focus,select:focus{outline:1px solid var(--accent)}
.hint{margin:4px 0 0;font-size:12px;color:var(--muted)}
button{margin-top:18px;padding:9px 18px;border:0;border-radius:6px;background:var(--accent);color:#fff;font:inherit;font-weight:600;cursor:pointer}
button:disabled{opacity:.6;cursor:default}
#msg{min-height:1.4em;margin:10px 0 0;color:var(--muted)}
[hidden]{display:none!important}
</style>
</head>
<body>
<main>
<header>
<h1>sivex mesh router client</h1>
<p>Router management — status &amp; configuration</p>
</header>

<section class="card">
<h2>Status</h2>
<div class="row"><span class="label">Service</span><span id="st-service">—</span></div>
<div class="row"><span class="label">Interface</span><span id="st-iface">—</span></div>
<div class="row"><span class="label">Overlay address</span><span id="st-address">—</span></div>
<div class="row"><span class="label">Relay</span><span id="st-relay">—</span></div>
<div class="row"><span class="label">Peers connected</span><span id="st-peers">—</span></div>
<div class="row"><span class="label">Last update</span><span id="st-age">—</span></div>
</section>

<section class="card">
<h2>Configuration</h2>
<form id="cfg">
<label for="enabled">Enabled</label>
<select id="enabled" name="enabled"><option value="1">On</option><option value="0">Off</option></select>
<label for="management_url">Management URL</label>
<input id="management_url" name="management_url" type="text" placeholder="https://mesh.example:443">
<label for="setup_key">Setup key<span id="setup_key_set" class="badge good small" hidden>set</span></label>
<input id="setup_key" name="setup_key" type="text" placeholder="one-time key (first registration only)" autocomplete="off">
<p class="hint">Only needed once to register. Leave blank to keep the current value.</p>
<label for="hostname">Hostname</label>
<input id="hostname" name="hostname" type="text" placeholder="(blank = system hostname)">
<label for="log_level">Log level</label>
<select id="log_level" name="log_level"><option>error</option><option>warn</option><option>info</option><option>debug</option><option>trace</option></select>
<label for="web_password">Web UI password<span id="web_password_set" class="badge good small" hidden>set</span></label>
<input id="web_password" name="web_password" type="password" placeholder="leave blank to keep current" autocomplete="new-password">
<p class="hint">Basic-auth password for this page. Blank = keep current (LAN-only if unset).</p>
<button id="save" type="submit" disabled>Save &amp; apply</button>
<p id="msg"></p>
</form>
</section>
</main>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
const FIELDS = ["enabled", "management_url", "setup_key", "hostname", "log_level", "web_password"];

function badge(el, text, good) {
  const b = document.createElement("span");
  b.className = "badge " + (good ? "good" : "bad");
  b.textContent = text;
  el.replaceChildren(b);
}

function fmtAge(a) {
  if (a < 0) return "—";
  if (a < 60) return a + "s ago";
  if (a < 3600) return Math.floor(a / 60) + "m ago";
  return Math.floor(a / 3600) + "h ago";
}

function showStatus(s) {
  badge($("st-service"), s.state ? s.state : "down", s.state === "connected");
  $("st-iface").textContent = s.iface + (s.iface_up ? " (up)" : " (down)");
  $("st-address").textContent = s.address ? s.address : "—";
  badge($("st-relay"), s.relay_connected ? "connected" : "not connected", s.relay_connected);
  $("st-peers").textContent = s.connected_peers + " / " + s.peer_count;
  $("st-age").textContent = fmtAge(s.age_secs);
}

async function refreshStatus() {
  try {
    const r = await fetch("/api/status");
    showStatus(await r.json());
  } catch (e) {
    badge($("st-service"), "unreachable", false);
  }
}

function showConfig(c) {
  $("enabled").value = c.enabled === "1" ? "1" : "0";
  $("management_url").value = c.management_url || "";
  $("hostname").value = c.hostname || "";
  $("log_level").value = c.log_level || "info";
  $("setup_key_set").hidden = !c.setup_key_set;
  $("web_password_set").hidden = !c.web_password_set;
  $("setup_key").value = "";
  $("web_password").value = "";
}

// Save stays off until the settings were read: a form never filled from them would post its
// blanks over what is stored.
let loaded = false;

async function loadConfig() {
  let r = null, j = null;
  try {
    r = await fetch("/api/config");
    j = await r.json();
  } catch (e) {}
  if (r && r.ok && j) {
    showConfig(j);
    if (!loaded) message("", "var(--muted)");
    loaded = true;
    $("save").disabled = false;
    return;
  }
  loaded = false;
  $("save").disabled = true;
  message("Settings could not be read: " + (j && j.error ? j.error : "request failed"), "var(--bad)");
}

function message(text, colour) {
  $("msg").textContent = text;
  $("msg").style.color = colour;
}

async function save(ev) {
  ev.preventDefault();
  if (!loaded) return;
  const button = $("save");
  button.disabled = true;
  message("Saving…", "var(--muted)");
  const body = FIELDS.map((f) => encodeURIComponent(f) + "=" + encodeURIComponent($(f).value)).join("&");
  try {
    const r = await fetch("/api/config", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: body,
    });
    const j = await r.json();
    if (j.ok === true) {
      message("Saved. Service reloading…", "var(--good)");
      $("setup_key").value = "";
      $("web_password").value = "";
      setTimeout(() => { refreshStatus(); loadConfig(); }, 2500);
    } else {
      message("Error: " + (j.error ? j.error : "failed"), "var(--bad)");
    }
  } catch (e) {
    message("Request failed", "var(--bad)");
  }
  button.disabled = !loaded;
}

$("cfg").addEventListener("submit", save);
refreshStatus();
loadConfig();
setInterval(() => { refreshStatus(); if (!loaded) loadConfig(); }, 5000);
</script>
</body>
</html>
)html";

}  // namespace sivex::webui
