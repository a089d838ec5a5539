// The installer's three built-in texts (start wrapper, unit, environment-file
// template) and the one line install adds to the unit.
#include <filesystem>

#include <fmt/format.h>

#include "service.hpp"
#include "sivex/core/log.hpp"
#include "sivex/core/utf8.hpp"

namespace sivex::cli::service {

// The wrapper fills the program's log-filter variable by name.
static_assert(std::string_view(log::kFilterVariable) == "SIVEX_LOG", "the start wrapper exports SIVEX_LOG");

// Every expansion is quoted and the argument list is built with `set --`, so no
// setting can turn into a second word or a command.
const std::string_view kWrapperText = R"sh(#!/bin/sh
# sivex icin systemd baslatma sarmalayicisi.
#
# systemd birimleri kosullu secenek uretemez: ExecStart sabit bir komut satiri
# ister. Ayarlardan `sivex up` seceneklerine ceviri bu yuzden burada yapilir.
# Yonlendiricinin init betigi (/etc/init.d/sivex) ayni ceviriyi yapar; ikisi
# esdeger kalmalidir.
#
# Girdi: /etc/sivex/sivex.env. systemd onu EnvironmentFile ile ortama koyar.
set -eu

BIN=${SIVEX_BIN:-/usr/bin/sivex}

# Gunluk bu satiri tutar, `systemctl status` onu ilk gosterir.
die() {
    printf 'sivex: %s\n' "$*" >&2
    exit 1
}

[ -x "$BIN" ] || die "calistirilabilir bulunamadi: $BIN"

URL=${SIVEX_MANAGEMENT_URL:-}
if [ -z "$URL" ]; then
    # Yukseltmeden ya da hazir mesh istemcisinden geciste adres, programin
    # okudugu veya ice aktardigi bir yapilandirma dosyasinda zaten durur. Onu
    # ortamda sart kosmak boyle bir cihazi cevrimdisi birakirdi: o zaman
    # --management-url verilmez ve program kayitli adresi kullanir.
    found=
    for f in /etc/sivex/config.json /etc/netbird/config.json \
        /var/lib/netbird/default.json /etc/netbird/default.json; do
        if [ -f "$f" ]; then
            found=1
            break
        fi
    done
    [ -n "$found" ] || die "SIVEX_MANAGEMENT_URL bos — /etc/sivex/sivex.env dosyasini duzenleyin"
fi

# Ad hicbir zaman secenegin varsayilanina ("sivex-rs") birakilmaz: bir cihaz
# filosunun hepsi ayni adla gorunurdu.
HOST=${SIVEX_HOSTNAME:-}
if [ -z "$HOST" ]; then
    HOST=$(hostname 2>/dev/null || true)
fi
if [ -z "$HOST" ]; then
    HOST=$(cat /proc/sys/kernel/hostname 2>/dev/null || true)
fi
if [ -z "$HOST" ]; then
    HOST=sivex
fi

set -- up --hostname "$HOST"
if [ -n "$URL" ]; then
    set -- "$@" --management-url "$URL"
fi
if [ -n "${SIVEX_WG_PORT:-}" ]; then
    set -- "$@" --wg-port "$SIVEX_WG_PORT"
fi
if [ "${SIVEX_ICE:-1}" = 0 ]; then
    set -- "$@" --no-ice
fi
if [ "${SIVEX_ACL:-0}" = 1 ]; then
    set -- "$@" --acl
fi
if [ "${SIVEX_LAZY:-0}" = 1 ]; then
    set -- "$@" --lazy
fi
# Web parolasi ve kurulum anahtari komut satirina hic konmaz: komut satiri
# argumanlari surec listesinde her kullaniciya gorunur. SIVEX_WEB_PASSWORD ve
# SIVEX_SETUP_KEY programa ortam yoluyla ulasir, `up` onlari orada okur.
if [ "${SIVEX_WEB:-0}" = 1 ]; then
    set -- "$@" --web --web-port "${SIVEX_WEB_PORT:-8088}"
fi

# Operatorun kendi degeri (ornegin bir systemd override'dan) korunur.
if [ -z "${SIVEX_LOG:-}" ]; then
    SIVEX_LOG=${SIVEX_LOG_LEVEL:-info}
fi
export SIVEX_LOG

exec "$BIN" "$@"
)sh";

// The unit as installed for /usr/bin/sivex. The install action writes it with mode 0644, after
// passing it through unit_text_for. It starts the wrapper rather than the program. It loads
// kEnvPath as its environment. ReadWritePaths reopens /etc/sivex, because ProtectSystem=full
// leaves /etc read-only. ExecStop falls back to /usr/bin/sivex unless SIVEX_BIN is set.
const std::string_view kUnitText = R"unit([Unit]
Description=Sivex VPN client
Documentation=https://sivex.example/docs
# Ag hazir olmadan baslamak ilk Login denemesini bosa harcar; systemd yeniden
# denerdi, ama gecikme ve gurultu boylece hic olmaz.
After=network-online.target
Wants=network-online.target
# Yonlendirici init betigindeki "respawn 3600 5 0" ayarinin karsiligi: bir saat
# icinde 5'ten fazla baslatma kalici bir yapilandirma hatasi demektir (gecersiz
# bir URL gibi). Birim dongude donmek yerine durur ve gunlukte gorunur kalir.
StartLimitIntervalSec=3600
StartLimitBurst=5

[Service]
Type=simple
EnvironmentFile=/etc/sivex/sivex.env
ExecStart=/usr/lib/sivex/sivex-start
# Tunel arayuzunu geride birakma; yonlendiricinin stop eylemi de boyle yapar.
# Komut SIVEX_BIN uzerinden gider: program /usr/bin disindayken sabit bir yol
# durdurma komutunu basarisiz kilardi; birim normal bir durdurmadan sonra
# failed gorunur ve arayuz kalirdi.
ExecStop=/bin/sh -c 'exec "${SIVEX_BIN:-/usr/bin/sivex}" down'
Restart=on-failure
RestartSec=5
# Cekirdek WireGuard arayuzu, rotalar ve DNS yazimlari icin root gerekir.
# Ortam yetenekleriyle yalnizca CAP_NET_ADMIN'e inmek ayri, ileride yapilacak
# bir sertlestirmedir.
User=root
# Sertlestirme. Bilerek disarida birakilanlar: ProtectKernelModules (wireguard
# modulunun yuklenmesini engelleyebilir), RestrictAddressFamilies (netlink
# gerekir), PrivateNetwork ve ProtectSystem=strict (servisin isiyle celisir).
# ProtectSystem=full /usr, /boot ve /etc'yi salt okunur yapar; istemcinin
# kimligini yazdigi /etc/sivex (WireGuard ozel anahtari /etc/sivex/config.json
# icinde) ReadWritePaths ile yeniden acilir. O olmadan servis
# "Read-only file system (os error 30)" ile duser.
ProtectHome=yes
ProtectSystem=full
ReadWritePaths=/etc/sivex
NoNewPrivileges=yes

[Install]
WantedBy=multi-user.target
)unit";

// Written with mode 0600, and only when lstat reports the file absent, since it holds the setup
// key and web password. Each variable the wrapper reads has an entry here. SIVEX_AUTO_UPDATE is
// not read by the wrapper.
const std::string_view kEnvTemplate = R"env(# sivex servis ayarları.
#
# systemd bu dosyayı EnvironmentFile olarak okur; başlatma sarmalayıcısı
# (/usr/lib/sivex/sivex-start) girdileri `sivex up` seçeneklerine çevirir.
# Bir değişikliği uygulamak için: sudo systemctl restart sivex
# Paket yükseltmeleri bu dosyayı korur.

# --- Zorunlu ----------------------------------------------------------------

# Kuruluşunuzun yönetim sunucusu: yönetim panelinin cihaz bağlama ekranında
# gösterilen adres.
SIVEX_MANAGEMENT_URL=

# --- İlk kayıt --------------------------------------------------------------

# Yalnızca ilk kayıt için gerekir; sonrasında cihaz kendi WireGuard anahtarıyla
# kimliğini doğrular ve bu satır boşaltılabilir. Başka yol: `sivex login` ile
# tek oturum açma (SSO) üzerinden kayıt.
SIVEX_SETUP_KEY=

# --- İsteğe bağlı -----------------------------------------------------------

# Panelde görünen ad; boşsa makinenin kendi adı.
SIVEX_HOSTNAME=

# Günlük düzeyi: error, warn, info, debug ya da trace.
SIVEX_LOG_LEVEL=info

# WireGuard arayüzünün UDP portu (varsayılan 51820). Yalnızca o portu başka bir
# program tutuyorsa değiştirin; tipik durum, aynı makinedeki bir sunucunun
# relay'inin 51820'yi tutmasıdır (istemci o zaman "Address already in use" ile
# başarısız olur). Örnek: 51821
SIVEX_WG_PORT=

# Doğrudan (eşten eşe) bağlantılar: 1 açık (önerilen), 0 her zaman relay
# üzerinden. Kapatmak yalnızca relay yolunu garanti eder; bedeli gecikmedir.
SIVEX_ICE=1

# Gelen bağlantılar için ACL'yi uygula (varsayılan kapalı).
SIVEX_ACL=0

# Tembel relay bağlantıları; yalnızca çok büyük ağlarda anlamlıdır.
SIVEX_LAZY=0

# Yerel ağdan erişilen basit web arayüzü (durum ve ayarlar). Parola komut
# satırına konmaz, programa ortam yoluyla ulaşır.
SIVEX_WEB=0
SIVEX_WEB_PORT=8088
SIVEX_WEB_PASSWORD=

# Bu programın parçası olmayan bir otomatik güncelleme zamanlayıcısı okur:
# 1, günlük bir zamanlayıcının rastgele bir gecikmeden sonra bu programın
# paketini yükseltmesine izin verir (servis yeniden başlar); 0 güncellemeleri,
# güvenlik düzeltmeleri dahil, durdurur.
SIVEX_AUTO_UPDATE=1
)env";

namespace {

// Inside systemd's double quotes a backslash escapes C-style, and `%` starts a
// specifier before any unquoting; `$` is not expanded in Environment=.
std::string systemd_quoted(std::string_view text) {
    // Example: `SIVEX_BIN=/opt/x%y` becomes `"SIVEX_BIN=/opt/x%%y"`, and `a\b"c` becomes
    // `"a\\b\"c"`.
    std::string q = "\"";
    for (char c : text) {
        // The escape goes in before the character itself, so that systemd's C-style unquoting
        // gives back the original byte.
        if (c == '\\' || c == '"') q += '\\';
        // A doubled percent sign is systemd's literal `%`. A lone one would be read as a specifier
        // such as `%n`.
        if (c == '%') q += '%';
        q += c;
    }
    // The closing quote ends the whole `NAME=value` assignment, which systemd accepts quoted as
    // one word.
    q += '"';
    return q;
}

// A newline here would split the Environment= line, because systemd reads the unit line by line.
bool has_control_character(std::string_view text) {
    // Reading each byte as unsigned keeps bytes of 0x80 and above from counting as control
    // characters. Those bytes are judged by valid_utf8 instead.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

// The result is always the built-in unit. It differs only when the program lives somewhere other
// than kExpectedProgram.
Result<std::string> unit_text_for(const std::string& program) {
    std::string unit(kUnitText);
    // The two are compared as filesystem paths, element by element, not as raw strings. A match
    // returns the text unchanged, with no SIVEX_BIN line.
    if (std::filesystem::path(program) == std::filesystem::path(kExpectedProgram)) return unit;
    // systemd reads the unit line by line and rejects an environment value that
    // is not UTF-8: such a path could not reach the wrapper intact.
    if (has_control_character(program) || !valid_utf8(program))
        return fail(fmt::format("kendi yolu birim dosyasina yazilamaz (denetim karakteri ya da gecersiz UTF-8): {:?}",
                                lossy_utf8(program)));
    // Example: for /opt/sv/sivex this yields `[Service]\nEnvironment="SIVEX_BIN=/opt/sv/sivex"\n`.
    // The Environment line therefore comes first in the section, ahead of ExecStart and ExecStop,
    // which both read SIVEX_BIN. The earlier check refuses control characters, so `line` holds a
    // newline-terminated section header only at its start.
    const std::string line = fmt::format("[Service]\nEnvironment={}\n", systemd_quoted("SIVEX_BIN=" + program));
    constexpr std::string_view kSection = "[Service]\n";
    // The next search starts past the inserted text (`at + line.size()`). Because `line` itself
    // begins with the header, searching from `at` again would match the header just written and
    // loop forever.
    for (auto at = unit.find(kSection); at != std::string::npos; at = unit.find(kSection, at + line.size()))
        unit.replace(at, kSection.size(), line);
    // Each `[Service]\n` header in the text now carries the SIVEX_BIN line.
    return unit;
}

}  // namespace sivex::cli::service
