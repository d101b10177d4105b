# Shared by the scripts: installing what is missing and building. Source it, don't run it.
BREVIO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# zlib1g-dev: the client undoes the board's gzip coding with zlib.
BUILD_PACKAGES=(cmake make g++ qt6-base-dev qt6-qpa-plugins libcurl4-openssl-dev zlib1g-dev
    ca-certificates fonts-dejavu-core fonts-liberation)
# What the tests and the benchmark add: an X display with a tray, xdotool, PHP for the board.
DESKTOP_PACKAGES=(xvfb trayer xdotool x11-utils libx11-dev php-cli imagemagick curl)
# The board's production servers: scripts/board --server nginx|apache|pgsql2, its tests and
# scripts/bench-board.
BOARD_NGINX_PACKAGES=(nginx php-fpm php-apcu)
BOARD_APACHE_PACKAGES=(apache2 libapache2-mod-php)
BOARD_PGSQL_PACKAGES=(postgresql php-pgsql)
BOARD_PACKAGES=("${BOARD_NGINX_PACKAGES[@]}" "${BOARD_APACHE_PACKAGES[@]}" "${BOARD_PGSQL_PACKAGES[@]}")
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

# build DIR [cmake options...]
build_into() {
    local dir=$1
    shift
    cmake -S "$BREVIO_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j"$(nproc)"
}

# What building and checking the Debian package adds (scripts/package and the package test):
# debhelper and dpkg-dev build it, lintian, desktop-file-validate and appstreamcli check it, gio
# starts the installed desktop entry as a menu does.
PACKAGING_PACKAGES=(debhelper dpkg-dev lintian desktop-file-utils appstream libglib2.0-bin)

# Cross-building for Windows (scripts/windows, scripts/windows-toolchain): MinGW-w64 with the
# posix thread model, Ninja for Qt's build, dpkg-dev to unpack Debian's source packages, the
# host's Qt tools (moc, rcc, uic) from qt6-base-dev; NSIS for the installer, Wine to run it.
WINDOWS_BUILD_PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
    binutils-mingw-w64-x86-64 ninja-build cmake dpkg-dev qt6-base-dev perl python3)
