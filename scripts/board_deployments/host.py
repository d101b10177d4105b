"""What a deployment needs of this machine: its Debian packages (the lists are scripts/lib.sh's,
installed by its need_packages), the users the servers work as, PHP's version, and the values
of the security headers (board/headers.php)."""

import functools
import grp
import json
import os
import pwd
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
LIB = ROOT / 'scripts' / 'lib.sh'

AS_ROOT = os.geteuid() == 0
ME = pwd.getpwuid(os.geteuid()).pw_name
# Run as root, the servers hand their work to the usual unprivileged users.
WEB_USER = 'www-data' if AS_ROOT else ME
DB_USER = 'postgres' if AS_ROOT else ME


def need_packages(lists):
    """Installs what is missing of the package lists named (arrays of scripts/lib.sh)."""
    words = ' '.join(f'"${{{name}[@]}}"' for name in lists)
    subprocess.run(['bash', '-c', f'source "$0" && need_packages {words}', str(LIB)], check=True)


def as_user(user, argv):
    """argv run as user: as it is for the user running this, else through setpriv."""
    if user == ME:
        return list(argv)
    return ['setpriv', f'--reuid={user}', f'--regid={user}', '--clear-groups', '--'] + list(argv)


def give(path, user, with_group=False):
    """path owned by user (and the user's group), when running as root; else it stays mine."""
    if AS_ROOT:
        os.chown(path, pwd.getpwnam(user).pw_uid, grp.getgrnam(user).gr_gid if with_group else -1)


def can_write(user, folder):
    """Whether user may write into folder: a folder above it may be closed to that user."""
    folder = str(folder)
    return subprocess.run(as_user(user, ['test', '-w', folder, '-a', '-x', folder])).returncode == 0


def php(code, *args):
    return subprocess.run(['php', '-r', code, '--', *args], check=True, capture_output=True,
                          text=True).stdout


@functools.cache
def php_version():
    return php('echo PHP_MAJOR_VERSION, ".", PHP_MINOR_VERSION;')


def security_headers(scripts):
    """Each security header's value as board/headers.php gives it, under the name of its
    placeholder: Content-Security-Policy is @CONTENT_SECURITY_POLICY@."""
    headers = json.loads(php('require $argv[1]; echo json_encode(SECURITY_HEADERS);',
                             str(Path(scripts) / 'headers.php')))
    return {name.upper().replace('-', '_'): value for name, value in headers.items()}
