// The result pages the login's redirect listener answers with: one Turkish template, filled per
// kind with fixed texts only (nothing from the request is ever echoed, so nothing needs escaping).
#include <fmt/format.h>

#include "sivex/mgmt/redirect.hpp"

namespace sivex::mgmt {
namespace {

// __ACCENT__ appears twice, in the CSS variable and in the logo's fill, so each substitution must
// cover every occurrence of its placeholder.
constexpr std::string_view kTemplate = R"html(<!DOCTYPE html>
<html lang="tr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Sivex VPN</title>
<style>
:root { --accent: __ACCENT__; }
* { box-sizing: border-box; }
html, body { margin: 0; min-height: 100%; }
body {
  min-height: 100vh; display: flex; align-items: center; justify-content: center;
  background: #0b161b radial-gradient(1100px 560px at 50% -10%, #123039 0%, #0b161b 62%) no-repeat;
  color: #e8f4f6; font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
}
.card {
  width: min(92vw, 430px); padding: 44px 46px; border-radius: 18px; text-align: center;
  background: #10222b; border: 1px solid #1c3a45; box-shadow: 0 18px 50px rgba(0, 0, 0, 0.45);
}
.brand { display: flex; align-items: center; justify-content: center; gap: 12px; margin-bottom: 30px; }
.brand .word { color: var(--accent); font-size: 30px; font-weight: 800; letter-spacing: -0.5px; }
.badge {
  width: 80px; height: 80px; margin: 0 auto 22px; border-radius: 50%; border: 2px solid var(--accent);
  background: color-mix(in srgb, var(--accent) 12%, transparent);
  display: flex; align-items: center; justify-content: center;
}
h1 { margin: 0 0 10px; font-size: 21px; font-weight: 700; }
p { margin: 0; color: #8aa3ab; font-size: 15px; }
.hint { margin-top: 22px; color: #5f7880; font-size: 13px; }
</style>
</head>
<body>
<main class="card">
  <div class="brand">
    <svg width="36" height="36" viewBox="0 0 36 36" aria-hidden="true"><rect width="36" height="36" rx="10" fill="__ACCENT__"/><text x="18" y="25" text-anchor="middle" font-family="system-ui, sans-serif" font-size="22" font-weight="700" fill="#0b161b">s</text></svg>
    <span class="word">sivex</span>
  </div>
  <div class="badge"><svg width="64" height="64" viewBox="0 0 64 64" aria-hidden="true">__ICON__</svg></div>
  <h1>__HEADING__</h1>
  <p>__SUBTEXT__</p>
  __HINT__
</main>
</body>
</html>
)html";

// Check, cross and dots are SVG fragments placed inside the 64 by 64 badge: the check for success,
// the cross for failure, the dots while waiting.
constexpr std::string_view kCheck =
    R"(<path d="M20 32 L28 40 L44 24" fill="none" stroke="#22d3e6" stroke-width="5" stroke-linecap="round" stroke-linejoin="round"/>)";
constexpr std::string_view kCross =
    R"(<path d="M24 24 L40 40 M40 24 L24 40" fill="none" stroke="#ef6a6a" stroke-width="5" stroke-linecap="round"/>)";
constexpr std::string_view kDots =
    R"(<circle cx="24" cy="32" r="4" fill="#22d3e6"/><circle cx="32" cy="32" r="4" fill="#22d3e6"/><circle cx="40" cy="32" r="4" fill="#22d3e6"/>)";
// Added only to the success and failure pages, since the waiting page still expects the sign-in to
// continue.
constexpr std::string_view kCloseHint = R"(<div class="hint">Bu pencereyi kapatabilirsiniz.</div>)";

// Each search resumes after the inserted value, so a value that itself contains the placeholder is
// not expanded again; replacing "__X__" with "a" in "__X__-__X__" yields "a-a".
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

}  // namespace

// Starts from the waiting page's values and overrides them per kind; the empty default hint
// removes the __HINT__ placeholder entirely.
std::string result_page(PageKind kind, std::string_view subtext) {
    std::string_view accent = "#22d3e6", icon = kDots, heading = "Giriş bekleniyor", hint;
    // The caller's subtext is used only for Failure; the waiting page gets a fixed prompt, and
    // Success replaces it with its own fixed text below.
    subtext = kind == PageKind::Failure ? subtext : std::string_view("Tarayıcıda oturum açın.");
    if (kind == PageKind::Success) {
        icon = kCheck, heading = "Giriş başarılı", subtext = "Sivex VPN bağlandı.", hint = kCloseHint;
    } else if (kind == PageKind::Failure) {
        // Failure switches the accent to red, which through __ACCENT__ also recolours the logo and
        // the badge border.
        accent = "#ef6a6a", icon = kCross, heading = "Giriş başarısız", hint = kCloseHint;
    }
    std::string page(kTemplate);
    replace_all(page, "__ACCENT__", accent);
    replace_all(page, "__ICON__", icon);
    replace_all(page, "__HEADING__", heading);
    replace_all(page, "__SUBTEXT__", subtext);
    replace_all(page, "__HINT__", hint);
    return page;
}

// Content-Length is page.size(), a count of UTF-8 bytes rather than characters, so the Turkish
// letters are counted correctly.
std::string result_reply(PageKind kind, std::string_view subtext) {
    std::string page = result_page(kind, subtext);
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        page.size(), page);
}

}  // namespace sivex::mgmt
