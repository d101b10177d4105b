# Shared by the scripts: installing what is missing and building. Source it, don't run it.
BREVIO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# zlib1g-dev: the client undoes the board's gzip coding with zlib.
BUILD_PACKAGES=(cmake make g++ qt6-base-dev qt6-qpa-plugins libcurl4-openssl-dev zlib1g-dev
    ca-certificates fonts-dejavu-core fonts-liberation)
# What the tests and the benchmark add: an X display with a tray, xdotool, PHP for the board;
# iproute2 brings up the loopback of a network namespace a test makes for itself; libxtst-dev
# for the X server's RECORD extension, through which the tests see where a click went;
# at-spi2-core, the accessibility bus through which a test reads the board as a screen reader;
# xclip reads what the program puts on X11's selections.
DESKTOP_PACKAGES=(xvfb trayer xdotool x11-utils libx11-dev libxtst-dev php-cli imagemagick curl
    iproute2 at-spi2-core xclip)
# scripts/board itself is Python 3, its standard library only.
BOARD_SCRIPT_PACKAGES=(python3)
# The board on every deployment scripts/board starts (its tests, scripts/bench-board): PHP with
# APCu, where a node remembers the sign-ins it has checked, and intl, which tells a visitor's
# name that reads as a member's (Unicode's normalisation and confusables); curl, which
# scripts/bench-board asks the board with; then the production servers for
# --server nginx|apache|pgsql2 (mod_ssl and mod_headers, for --tls, come with apache2); openssl
# makes the TLS test's certificates.
BOARD_BUILTIN_PACKAGES=(php-cli php-apcu php-intl curl)
BOARD_NGINX_PACKAGES=(nginx php-fpm php-apcu)
BOARD_APACHE_PACKAGES=(apache2 libapache2-mod-php php-apcu)
BOARD_PGSQL_PACKAGES=(postgresql php-pgsql)
# The cluster (--server cluster): Patroni (with python3-etcd, its etcd client) over a three-member etcd runs PostgreSQL on two hosts,
# HAProxy balances the web nodes; iproute2 makes the hosts' network namespaces and their bridge,
# nftables cuts a host off in the fault tests, curl asks Patroni's REST API.
BOARD_CLUSTER_PACKAGES=(patroni python3-etcd etcd-server etcd-client haproxy iproute2 nftables curl)
BOARD_PACKAGES=("${BOARD_SCRIPT_PACKAGES[@]}" "${BOARD_BUILTIN_PACKAGES[@]}" "${BOARD_NGINX_PACKAGES[@]}"
    "${BOARD_APACHE_PACKAGES[@]}" "${BOARD_PGSQL_PACKAGES[@]}" "${BOARD_CLUSTER_PACKAGES[@]}" openssl)
# The Wayland session: sway headless with waybar (tray) and dunst (notifications), Qt's
# Wayland platform, wtype and foot to type into, grim for screenshots; a bus of its own
# (dbus-daemon), dunstctl's dbus-send and busctl (systemd).
WAYLAND_PACKAGES=(sway waybar dunst qt6-wayland wtype foot grim dbus-daemon dbus-bin systemd)
# The desktops the tests run the program on: a window manager and a panel, an xterm to hold
# the focus, a session bus and a StatusNotifierItem panel scripted in Python, GTK's dark theme
# through Qt's gtk3 platform theme; libxcb1-dev for the program's own talk with X11 window
# managers.
DESKTOP_HOSTS_PACKAGES=(libxcb1-dev openbox tint2 xterm dbus-daemon python3-dbus python3-gi
    qt6-gtk-platformtheme)

# The browser tests of the board's page: Debian's Chromium with its WebDriver, Selenium for
# Python, a WebSocket client for the DevTools protocol's events. axe-core, the accessibility
# checks they inject into the page, comes from the npm registry (need_axe_core).
BROWSER_PACKAGES=(chromium chromium-driver python3-selenium python3-websocket)
AXE_CORE_VERSION=4.10.2

# need_axe_core DIR: axe-core $AXE_CORE_VERSION in DIR/node_modules, unless it is there already.
need_axe_core() {
    local dir=$1 have
    have=$(sed -n 's/^  "version": "\(.*\)",$/\1/p' "$dir/node_modules/axe-core/package.json" 2>/dev/null || true)
    [ "$have" = "$AXE_CORE_VERSION" ] && return 0
    command -v npm >/dev/null || need_packages npm
    echo "Installing axe-core $AXE_CORE_VERSION into $dir"
    npm install --prefix "$dir" --no-save --no-package-lock --no-audit --no-fund --loglevel=error \
        "axe-core@$AXE_CORE_VERSION" >/dev/null
}

# The second compiler and its static checks: scripts/test --clang, scripts/tidy.
CORE_PACKAGES=(clang clang-tidy)
# The session manager's side of logging out, for the tests: scripts/test.
CORE_TEST_PACKAGES=(libsm-dev)
# The soak (tst_soak): faketime speeds up the program's clock, xclip reads what it copies.
SOAK_PACKAGES=(faketime xclip)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages named that are not installed yet; does nothing when all are.
need_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' \
            || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    as_root apt-get -o DPkg::Lock::Timeout=600 update -q
    DEBIAN_FRONTEND=noninteractive as_root apt-get -o DPkg::Lock::Timeout=600 install -y -q "${missing[@]}"
}

# build DIR [cmake options...]. Configuring is quiet unless it fails or warns (a warning is
# how a suite that is not built says so): then all it printed is shown.
build_into() {
    local dir=$1 out status=0
    shift
    out=$(cmake -S "$BREVIO_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" 2>&1) || status=$?
    if [ "$status" -ne 0 ] || grep -q '^CMake \(Warning\|Error\|Deprecation Warning\)' <<<"$out"; then
        printf '%s\n' "$out" >&2
    fi
    [ "$status" -eq 0 ] || return "$status"
    cmake --build "$dir" -j"$(nproc)"
}

# What building and checking the Debian package adds (scripts/package and the package test):
# debhelper and dpkg-dev build it, lintian, desktop-file-validate and appstreamcli check it, gio
# starts the installed desktop entry as a menu does.
PACKAGING_PACKAGES=(debhelper dpkg-dev lintian desktop-file-utils appstream libglib2.0-bin)

# Cross-building for Windows (scripts/windows, scripts/windows-toolchain): MinGW-w64 with the
# posix thread model, Ninja for Qt's build, dpkg-dev to unpack Debian's source packages, the
# host's Qt tools (moc, rcc, uic) from qt6-base-dev.
WINDOWS_BUILD_PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
    binutils-mingw-w64-x86-64 ninja-build cmake dpkg-dev qt6-base-dev perl python3)
# Running and packing the Windows build: Wine (64-bit) runs its tests and the installed program,
# NSIS makes the installer, pefile reads the DLLs a Windows program imports; openssl makes the
# HTTPS case's certificates and serves them; Liberation Sans and Wine's Tahoma stand in for
# Windows' fonts, and tesseract reads the captions off the screen.
WINDOWS_PACKAGES=(wine wine64 nsis python3-pefile xvfb trayer xdotool openssl ca-certificates
    fonts-liberation fonts-wine tesseract-ocr tesseract-ocr-eng)
