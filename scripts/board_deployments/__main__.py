"""scripts/board: one deployment of the board on 127.0.0.1, in the foreground.

  scripts/board [--server builtin|nginx|apache|pgsql2|cluster] [--port N] [--data DIR]
                [--workers N] [--cap N] [--users FILE] [--access read-write|read-only|none]
                [--post-rate BURST/SECONDS] [--trusted-proxies LIST] [--tls DIR]
                [--node-ports A,B]

builtin (the default): PHP's built-in server with N workers (4), base URL http://127.0.0.1:N/.
nginx: nginx and php-fpm; apache: Apache and mod_php; pgsql2: a PostgreSQL cluster of its own
(kept in DIR/pgsql) and two nodes, nginx and php-fpm each (on the node ports, N+1 and N+2
unless given), behind an nginx load balancer on N; base URL http://127.0.0.1:N/board/.
cluster (as root): five hosts, each a network namespace of this machine on a bridge of their
own: HAProxy on N in front of two web nodes (nginx and php-fpm), PostgreSQL on two database
hosts under Patroni with synchronous replication, etcd on three of them (kept in DIR/cluster);
base URL http://127.0.0.1:N/board/. Once it is up it starts again any server that ends.
Defaults: port 8040, data in board/data.

The settings: --cap BREVIO_BOARD_CAP; --users FILE adds the users of FILE (lines
name:password) with admin.php, or gives them the password FILE has, before anything starts;
--access BREVIO_BOARD_ACCESS (without it: read-write, or none once the board has users);
--post-rate BREVIO_BOARD_POST_RATE (0: no limit); --trusted-proxies
BREVIO_BOARD_TRUSTED_PROXIES (pgsql2 trusts its load balancer besides); --tls DIR serves HTTPS
with DIR/cert.pem and DIR/key.pem (nginx, apache, and pgsql2's load balancer), and no plain
HTTP. nginx serves a board with users, or closed to visitors, with nginx-users.conf.

Installs what the server needs, writes its configuration from the files in board/deploy/ (the
ones docs/board.md shows) into a temporary folder of its own, with a copy of the scripts there,
read-only; sets the board up and prints "Board: URL" once it answers (a closed board answers
401). It prints "started NAME (pid N)" on stderr for each server, each in a process group of
its own. Ctrl-C or a TERM stops everything it started, and it ends with status 0; a server
that ends by itself is named, the others are stopped, and it ends with status 1. Options it
cannot honour end it with status 2 before anything starts.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

import host
from configs import Refused, TemplateError
from deployments import Failure, deployments, say
from supervisor import ServerEnded, StopRequested, Supervisor

USAGE = ('scripts/board [--server builtin|nginx|apache|pgsql2|cluster] [--port N] [--data DIR] '
         '[--workers N] [--cap N] [--users FILE] [--access read-write|read-only|none] '
         '[--post-rate BURST/SECONDS] [--trusted-proxies LIST] [--tls DIR] [--node-ports A,B]')


def refuse(message):
    say(f'scripts/board: {message}', sys.stderr)
    sys.exit(2)


def number(text):
    if not re.fullmatch(r'[0-9]+', text):
        raise argparse.ArgumentTypeError(f'{text!r} is not a number')
    return int(text)


def post_rate(text):
    if not re.fullmatch(r'0|[1-9][0-9]*/[0-9]+(\.[0-9]+)?', text):
        raise argparse.ArgumentTypeError(f'{text!r} is not 0 or BURST/SECONDS')
    return text


def node_ports(text):
    ports = text.split(',')
    if len(ports) != 2:
        raise argparse.ArgumentTypeError(f'{text!r} is not two ports, A,B')
    return tuple(number(port) for port in ports)


def options(argv):
    parser = argparse.ArgumentParser(prog='scripts/board', usage=USAGE, allow_abbrev=False,
                                     description=__doc__.split('\n\n', 1)[0])
    parser.add_argument('--server', choices=deployments(), default='builtin')
    parser.add_argument('--port', type=number, default=8040)
    parser.add_argument('--data', default=str(host.ROOT / 'board' / 'data'))
    parser.add_argument('--workers', type=number, default=4)
    parser.add_argument('--cap', type=number)
    parser.add_argument('--users')
    parser.add_argument('--access', choices=('read-write', 'read-only', 'none'))
    parser.add_argument('--post-rate', type=post_rate)
    parser.add_argument('--trusted-proxies', default='')
    parser.add_argument('--tls')
    parser.add_argument('--node-ports', type=node_ports)
    o = parser.parse_args(argv)
    if not re.fullmatch(r'[0-9A-Fa-f.:/, ]*', o.trusted_proxies):
        refuse('--trusted-proxies takes addresses and ranges, like 10.0.0.0/8,192.0.2.1')
    if o.users and not os.access(o.users, os.R_OK):
        refuse(f'{o.users} cannot be read')
    # A folder's name is written into configurations and printed on a line of its own.
    for option, folder in (('--data', o.data), ('--tls', o.tls)):
        if folder is not None and (folder == '' or re.search(r'[\x00-\x1f\x7f]', folder)):
            refuse(f'{option} {folder!r}: a folder without a name, or with a control '
                   'character (a newline) in it, cannot go into the configurations')
    if o.tls:
        if o.server == 'builtin':
            refuse("PHP's built-in server has no TLS: --tls needs --server nginx, apache, "
                   'pgsql2 or cluster')
        if not all(os.access(os.path.join(o.tls, name), os.R_OK)
                   for name in ('cert.pem', 'key.pem')):
            refuse(f'--tls {o.tls}: cert.pem and key.pem must be there')
        o.tls = os.path.abspath(o.tls)
    return o


def main(argv):
    o = options(argv)
    deployment_class = deployments()[o.server]
    try:
        deployment_class.refuse_unwritable(o)
    except Refused as e:
        refuse(e)
    host.need_packages(deployment_class.packages)
    supervisor = Supervisor()
    work = tempfile.mkdtemp(prefix='brevio-board.', dir='/tmp')
    deployment = deployment_class(o, supervisor, work)
    status = 0
    try:
        deployment.run()
    except StopRequested:
        pass
    except ServerEnded as e:
        when = 'stopping the rest' if deployment.announced else 'before the board answered'
        say(f'scripts/board: {e}; {when}', sys.stderr)
        status = 1
    except Refused as e:
        say(f'scripts/board: {e}', sys.stderr)
        status = 2
    except (Failure, TemplateError) as e:
        say(f'scripts/board: {e}', sys.stderr)
        status = 1
    finally:
        supervisor.stop_all()
        # The copy of the scripts is read-only, as installed; its folder must open to go.
        if deployment.scripts.exists():
            os.chmod(deployment.scripts, 0o755)
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == '__main__':
    try:
        sys.exit(main(sys.argv[1:]))
    except subprocess.CalledProcessError as e:
        say(f'scripts/board: {" ".join(map(str, e.cmd))} ended with status {e.returncode}',
            sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        # Ctrl-C before the supervisor took the signals: nothing of the deployment runs yet.
        sys.exit(130)
