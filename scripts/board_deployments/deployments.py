"""The deployments scripts/board starts, one class each.

Each writes its servers' configurations into the deployment's own temporary folder, from the
templates in board/deploy/ (the files docs/board.md shows) and, for what only a deployment on
127.0.0.1 needs (pid files, logs, the servers' own settings), from lines of its own, every value
escaped as configs.py says. It sets the board up with admin.php, starts its servers through the
supervisor and waits until each address answers as a board.
"""

import glob
import http.client
import os
import shutil
import signal
import ssl
import subprocess
import sys
import time
import urllib.parse
from pathlib import Path

import host
from configs import Apache, Nginx, Refused, Template, dsn_value, fpm_quoted, postgres_list_item, \
    split_server

DEPLOY = host.ROOT / 'board' / 'deploy'
# Waits that give up say what they waited for; these are far beyond what a loaded machine takes.
READY_SECONDS = 30
DATABASE_SECONDS = 20
# Where pgsql2's load balancer reaches its nodes from, the one address they trust.
BALANCER_ADDRESS = '127.0.0.2'


class Failure(Exception):
    """The deployment cannot go on; the message says why."""


def say(line, stream=None):
    """A line on stdout (or stream), written as the bytes it was given: paths may be any."""
    stream = stream or sys.stdout
    stream.buffer.write(os.fsencode(str(line)) + b'\n')
    stream.buffer.flush()


def quoted(fmt, value, directive=''):
    return '"' + fmt.inside_quotes(str(value), directive) + '"'


def answer(url):
    """The status of a GET of url, or why there is none. Only whether a server answers is
    asked here, so a certificate is not checked."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == 'https':
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        connection = http.client.HTTPSConnection(parts.hostname, parts.port, timeout=5,
                                                 context=context)
    else:
        connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=5)
    try:
        connection.request('GET', parts.path + (f'?{parts.query}' if parts.query else ''))
        return connection.getresponse().status
    except (OSError, http.client.HTTPException) as e:
        return f'no answer ({e.__class__.__name__}{": " + str(e) if str(e) else ""})'
    finally:
        connection.close()


class Deployment:
    """What every deployment shares: the read-only copy of the scripts, the board's setup, the
    values of the templates, starting servers (each in a process group of its own, stopped in
    the reverse order by the supervisor) and waiting until every address answers."""

    # The lists of scripts/lib.sh this deployment installs.
    packages = ('BOARD_BUILTIN_PACKAGES',)
    # The formats of the configurations that --data and --tls are written into.
    data_goes_into = ()
    tls_goes_into = ()

    @classmethod
    def refuse_unwritable(cls, options):
        """Refused before anything starts: a folder given that a configuration it goes into
        has no way to write."""
        for option, folder, formats in (('--data', options.data, cls.data_goes_into),
                                        ('--tls', options.tls, cls.tls_goes_into)):
            for fmt in formats if folder else ():
                try:
                    fmt.inside_quotes(os.path.abspath(folder), '')
                except Refused as e:
                    raise Refused(f'{option} {e}') from None

    def __init__(self, options, supervisor, work):
        self.options = options
        self.supervisor = supervisor
        self.work = Path(work)
        self.scripts = self.work / 'board'
        self.data = None
        self.access = options.access
        self.trusted = options.trusted_proxies
        # The setting that says where the board is, as admin.php and the tests need it.
        self.setting = None
        # What admin.php is run through: where the board's database is reached.
        self.admin_prefix = []
        self.nodes = []
        scheme = 'https' if options.tls else 'http'
        self.base = f'{scheme}://127.0.0.1:{options.port}/board/'
        self.headers = {}
        self.announced = False

    def run(self):
        """Starts everything, says where the board is once it answers, and watches it."""
        self.prepare()
        self.start()
        self.wait_until_ready()
        self.announce()
        self.supervisor.watch()

    def prepare(self):
        os.makedirs(self.options.data, exist_ok=True)
        self.data = os.path.abspath(self.options.data)
        # The servers' users may not be allowed into the folder this was started from.
        os.chdir('/')
        os.chmod(self.work, 0o755)
        # The scripts as a package installs them: read-only for everyone, the web server too;
        # the page at the base URL beside them.
        self.scripts.mkdir()
        board = host.ROOT / 'board'
        for source in sorted(board.glob('*.php')) + [board / name for name in
                                                      ('index.html', 'page.js', 'page.css')]:
            shutil.copy(source, self.scripts)
            os.chmod(self.scripts / source.name, 0o444)
        os.chmod(self.scripts, 0o555)
        self.headers = host.security_headers(self.scripts)

    def start(self):
        raise NotImplementedError

    # ---- the board

    def admin(self, *args, stdin=None, capture=False):
        """admin.php with the deployment's settings, as its servers' PHP gets them."""
        env = dict(os.environ)
        env[self.setting[0]] = self.setting[1]
        if self.options.cap is not None:
            env['BREVIO_BOARD_CAP'] = str(self.options.cap)
        if self.access:
            env['BREVIO_BOARD_ACCESS'] = self.access
        php = ['php', str(self.scripts / 'admin.php'), *args]
        # The data folder's owner runs it, as the README says: no PHP as root in a folder the
        # web server's user may fill with links (admin.php would become that user by itself).
        if self.setting[0] == 'BREVIO_BOARD_DIR':
            php = host.as_user(host.WEB_USER, php)
        done = subprocess.run([*self.admin_prefix, *php], env=env,
                              input=stdin, stdout=subprocess.PIPE if capture else None)
        if done.returncode != 0:
            raise Failure(f'admin.php {" ".join(args)} ended with status {done.returncode}')
        return done.stdout

    def set_up_board(self):
        """A first board, the users of --users FILE, and the access the servers are given: the
        one asked for, else what admin.php says (with users, the board is closed)."""
        self.admin('setup')
        if self.options.users:
            known = self.admin('user', 'list', capture=True).split(b'\n')
            with open(self.options.users, 'rb') as f:
                lines = f.read().split(b'\n')
            for line in lines:
                if not line or line.startswith(b'#'):
                    continue
                name, colon, password = line.partition(b':')
                if not colon:
                    raise Refused(f'{self.options.users}: "{os.fsdecode(line)}" is not '
                                  'name:password')
                command = 'password' if name in known else 'add'
                self.admin('user', command, os.fsdecode(name), stdin=password + b'\n')
        self.access = os.fsdecode(self.admin('access', capture=True)).rstrip('\n')

    def use_data_folder(self):
        """The file backend: the data folder belongs to the web server's user, which needs
        nothing else."""
        host.give(self.data, host.WEB_USER, with_group=True)
        if not host.can_write(host.WEB_USER, self.data):
            raise Failure(f'{self.data} cannot be written by {host.WEB_USER} '
                          '(a folder above it is closed?)')
        self.setting = ('BREVIO_BOARD_DIR', self.data)
        self.set_up_board()

    # ---- configurations

    def values(self, **more):
        """The templates' placeholders: the settings given (one not given left empty, which
        the scripts read as their default), the folders, the security headers."""
        o = self.options
        values = {
            'SCRIPTS': self.scripts,
            'DATA': self.data,
            'CAP': '' if o.cap is None else o.cap,
            'ACCESS': self.access,
            'POST_RATE': o.post_rate or '',
            'TRUSTED_PROXIES': self.trusted,
            **self.headers,
        }
        if o.tls:
            values['TLS'] = o.tls
        values.update(more)
        return values

    def from_template(self, name, fmt, saved_as, **more):
        """board/deploy/NAME filled in, saved in the deployment's folder; its path."""
        return self.save(saved_as, Template(DEPLOY / name, fmt).fill(self.values(**more)))

    def save(self, name, text):
        path = self.work / name
        with open(path, 'w', encoding='utf-8', errors='surrogateescape') as f:
            f.write(text)
        return path

    # ---- servers

    def start_server(self, name, argv, env=None, stop_signal=signal.SIGTERM):
        """A server of the deployment, in a process group of its own. A deployment over several
        hosts (network namespaces) would give argv its host's prefix here."""
        return self.supervisor.start(name, [str(a) for a in argv], env=env,
                                     stop_signal=stop_signal)

    def urls(self):
        return [self.base] + self.nodes

    def wait_until_ready(self):
        """Up when every address answers pager.txt with a board, or with the refusal a closed
        board gives, and runs the post script (a post without its fields, refused with 400,
        writes nothing): nginx serves the board itself while php-fpm may still be on its way
        up. A server that ends meanwhile ends the wait (the supervisor says which)."""
        for url in self.urls():
            deadline = time.monotonic() + READY_SECONDS
            while True:
                board, post = answer(url + 'pager.txt'), answer(url + 'pager.php')
                if board in (200, 401, 403) and post == 400:
                    break
                if time.monotonic() > deadline:
                    raise Failure(f'{url} did not answer as a board within {READY_SECONDS} s: '
                                  f'pager.txt {board}, pager.php {post} (a board answers '
                                  'pager.txt with 200, or 401 or 403 when closed, and a '
                                  'pager.php without its fields with 400)')
                self.supervisor.pause(0.05)

    def announce(self):
        say(f'Env: {self.setting[0]}={self.setting[1]}')
        for number, url in enumerate(self.nodes, 1):
            say(f'Node {number}: {url}')
        say(f'Board: {self.base}')
        self.announced = True


class Builtin(Deployment):
    """PHP's built-in server with --workers workers through board/router.php, the settings in
    its environment; the board at the server's root. Started by root, it runs as the web
    server's user, as every other deployment's PHP does."""

    def __init__(self, *args):
        super().__init__(*args)
        self.base = f'http://127.0.0.1:{self.options.port}/'

    def start(self):
        self.use_data_folder()
        o = self.options
        env = dict(os.environ, BREVIO_BOARD_DIR=self.data, BREVIO_BOARD_ACCESS=self.access,
                   PHP_CLI_SERVER_WORKERS=str(o.workers))
        if o.cap is not None:
            env['BREVIO_BOARD_CAP'] = str(o.cap)
        if o.post_rate:
            env['BREVIO_BOARD_POST_RATE'] = o.post_rate
        if self.trusted:
            env['BREVIO_BOARD_TRUSTED_PROXIES'] = self.trusted
        self.start_server('php -S', host.as_user(host.WEB_USER, [
            'php', '-S', f'127.0.0.1:{o.port}', '-t', self.scripts, self.scripts / 'router.php']),
            env=env)


class WithNginx(Deployment):
    """What the deployments on nginx and php-fpm share: a php-fpm master per pool, one nginx
    for every server block, and the board's server block, plain or inside nginx-tls.conf."""

    packages = ('BOARD_BUILTIN_PACKAGES', 'BOARD_NGINX_PACKAGES')
    tls_goes_into = (Nginx,)

    def fpm_socket(self, number):
        return self.work / f'fpm-{number}.sock'

    def fpm_config(self, number, extra=()):
        q = fpm_quoted
        lines = ['[global]',
                 f'pid = {q(str(self.work / f"php-fpm-{number}.pid"))}',
                 'error_log = /proc/self/fd/2',
                 'daemonize = no',
                 '[board]']
        if host.AS_ROOT:
            lines += [f'user = {q(host.WEB_USER)}', f'group = {q(host.WEB_USER)}',
                      f'listen.owner = {q(host.WEB_USER)}', f'listen.group = {q(host.WEB_USER)}']
        lines += [f'listen = {q(str(self.fpm_socket(number)))}',
                  'listen.backlog = 4096',
                  'pm = static',
                  f'pm.max_children = {self.options.workers}',
                  'catch_workers_output = yes', *extra]
        return self.save(f'php-fpm-{number}.conf', '\n'.join(lines) + '\n')

    def server_block(self, port, lines, tls):
        """A server { } block on port holding the file of lines: inside board/deploy/
        nginx-tls.conf with TLS, else behind a plain listen."""
        if tls:
            server = self.from_template('nginx-tls.conf', Nginx, f'tls-{port}.conf',
                                        LISTEN=f'127.0.0.1:{port}', BOARD_CONF=lines)
            return [f'include {quoted(Nginx, server, "include")};']
        return ['server {',
                f'    listen {quoted(Nginx, f"127.0.0.1:{port}")};',
                f'    include {quoted(Nginx, lines, "include")};',
                '}']

    def nginx_config(self, http, name='nginx'):
        """nginx's own configuration, its http { } block holding the lines given; name tells
        apart the files of one nginx from another's."""
        temp = self.work / name
        temp.mkdir()
        shutil.copy('/etc/nginx/fastcgi_params', self.work)
        lines = ['daemon off;',
                 'worker_processes 2;',
                 f'pid {quoted(Nginx, self.work / f"{name}.pid")};',
                 'error_log /dev/stderr warn;']
        if host.AS_ROOT:
            lines.append(f'user {quoted(Nginx, host.WEB_USER)};')
        lines += ['events { worker_connections 8192; }',
                  'http {',
                  """    log_format board '$remote_addr "$request" $status $bytes_sent';""",
                  '    access_log /dev/stdout board;',
                  '    default_type application/octet-stream;',
                  '    sendfile on;']
        for kind in ('client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'):
            lines.append(f'    {kind}_temp_path {quoted(Nginx, temp / kind)};')
        lines += ['    ' + line for line in http] + ['}']
        return self.save(f'{name}.conf', '\n'.join(lines) + '\n')

    def start_fpm(self, number, config):
        php = host.php_version()
        self.start_server(f'php-fpm {number}', [f'/usr/sbin/php-fpm{php}', '--nodaemonize',
                                                 '--fpm-config', config])

    def start_nginx(self, config):
        self.start_server('nginx', ['/usr/sbin/nginx', '-e', '/dev/stderr', '-c', config])


class NginxDeployment(WithNginx):
    """nginx and php-fpm with board/deploy/nginx.conf, or nginx-users.conf once the board has
    users or a closed access: nginx serves an open board's file without asking PHP, so any
    other goes through reader.php."""

    data_goes_into = (Nginx,)

    def start(self):
        self.use_data_folder()
        closed = self.access != 'read-write' or self.admin('user', 'list', capture=True).strip()
        site = 'nginx-users.conf' if closed else 'nginx.conf'
        board = self.from_template(site, Nginx, 'board.conf',
                                   FPM_SOCKET=f'unix:{self.fpm_socket(1)}')
        fpm = self.fpm_config(1)
        nginx = self.nginx_config(self.server_block(self.options.port, board, self.options.tls))
        self.start_fpm(1, fpm)
        self.start_nginx(nginx)


class ApacheDeployment(Deployment):
    """Apache with mod_php (prefork) and board/deploy/apache.conf, set up as Debian sets it up
    (mod_deflate on for text/plain); with --tls inside board/deploy/apache-tls.conf."""

    packages = ('BOARD_BUILTIN_PACKAGES', 'BOARD_APACHE_PACKAGES')
    data_goes_into = tls_goes_into = (Apache,)
    MODULES = ('mpm_prefork', 'authz_core', 'alias', 'mime', 'env', 'filter', 'deflate',
               'headers', 'ssl', 'socache_shmcb')

    def start(self):
        self.use_data_folder()
        o = self.options
        run = self.work / 'apache-run'
        run.mkdir()
        host.give(run, host.WEB_USER)
        (self.work / 'htdocs').mkdir()
        site = self.from_template('apache.conf', Apache, 'apache-site.conf')

        def q(value, directive=''):
            return quoted(Apache, value, directive)
        modules = '/usr/lib/apache2/modules'
        lines = ['ServerName 127.0.0.1',
                 f'Listen {q(f"127.0.0.1:{o.port}")}',
                 f'PidFile {q(self.work / "apache.pid")}',
                 f'DefaultRuntimeDir {q(run)}',
                 'ErrorLog /dev/stderr',
                 r'LogFormat "%a \"%r\" %>s %O" board',
                 'CustomLog /dev/stdout board']
        if host.AS_ROOT:
            lines += [f'User {q(host.WEB_USER)}', f'Group {q(host.WEB_USER)}']
        lines += [f'LoadModule {m}_module {q(f"{modules}/mod_{m}.so")}' for m in self.MODULES]
        lines += [f'LoadModule php_module {q(f"{modules}/libphp{host.php_version()}.so")}',
                  'TypesConfig /etc/mime.types',
                  'MaxRequestWorkers 64',
                  'ListenBacklog 4096',
                  r'<FilesMatch "\.php$">',
                  '    SetHandler application/x-httpd-php',
                  '</FilesMatch>',
                  # As Debian sets Apache up: mod_deflate compresses text/plain unless told not to.
                  'AddOutputFilterByType DEFLATE text/html text/plain',
                  f'DocumentRoot {q(self.work / "htdocs")}',
                  '<Directory />',
                  '    Require all denied',
                  '    AllowOverride None',
                  '</Directory>']
        if o.tls:
            cache = str(run / 'ssl-cache')
            if '(' in cache:
                raise Refused(f'{cache!r}: mod_ssl would end the cache\'s file name at "("')
            tls = self.from_template('apache-tls.conf', Apache, 'apache-tls.conf',
                                     VIRTUAL_HOST=f'127.0.0.1:{o.port}', BOARD_CONF=site)
            lines += [f'SSLSessionCache {q(f"shmcb:{cache}(512000)")}', f'Include {q(tls, "include")}']
        else:
            lines.append(f'Include {q(site, "include")}')
        config = self.save('apache.conf', '\n'.join(lines) + '\n')
        self.start_server('apache', ['/usr/sbin/apache2', '-f', config, '-DFOREGROUND'])


class Pgsql2(WithNginx):
    """A PostgreSQL cluster of its own in DATA/pgsql (initdb on the first run) and two nodes,
    nginx and a php-fpm master each with board/deploy/nginx-node.conf, behind the load balancer
    of board/deploy/nginx-balancer.conf (with --tls its server in nginx-tls.conf; the nodes stay
    plain HTTP behind it)."""

    packages = WithNginx.packages + ('BOARD_PGSQL_PACKAGES',)

    def __init__(self, *args):
        super().__init__(*args)
        o = self.options
        self.node_ports = o.node_ports or (o.port + 1, o.port + 2)

    def start(self):
        pgbin = Path(max(glob.glob('/usr/lib/postgresql/*/bin'),
                         key=lambda p: [int(n) for n in Path(p).parent.name.split('.')
                                        if n.isdigit()]))
        cluster = Path(self.data) / 'pgsql'
        host.give(self.data, host.DB_USER)
        if not host.can_write(host.DB_USER, self.data):
            raise Failure(f'{self.data} cannot be written by {host.DB_USER}')
        version = cluster / 'PG_VERSION'
        if not (version.exists() and version.stat().st_size > 0):
            log = self.work / 'initdb.log'
            with open(log, 'wb') as out:
                made = subprocess.run(host.as_user(host.DB_USER, [
                    pgbin / 'initdb', '-D', cluster, '-U', 'brevio', '--auth=trust', '-E', 'UTF8',
                    '--locale=C.UTF-8']), stdout=out)
            if made.returncode != 0:
                sys.stderr.buffer.write(log.read_bytes())
                raise Failure(f'initdb ended with status {made.returncode}')
        sockets = self.work / 'pg'
        sockets.mkdir()
        host.give(sockets, host.DB_USER)
        # PostgreSQL's TERM waits for its clients to leave; INT is its fast, clean shutdown.
        self.start_server('postgres', host.as_user(host.DB_USER, [
            pgbin / 'postgres', '-D', cluster, '-k', postgres_list_item(str(sockets)),
            '-c', 'listen_addresses=', '-c', 'max_connections=100']), stop_signal=signal.SIGINT)
        self.wait_for_database(pgbin, sockets)
        self.create_database(sockets)
        self.setting = ('BREVIO_BOARD_DSN',
                        f'pgsql:host={dsn_value(str(sockets))};dbname=brevio;user=brevio')
        self.set_up_board()

        # The nodes take the client's address from the load balancer alone, which speaks to them
        # from an address of its own: 127.0.0.1 is every local client's.
        trusted = BALANCER_ADDRESS + (f',{self.trusted}' if self.trusted else '')
        http = []
        fpm = []
        for number, port in enumerate(self.node_ports, 1):
            node = self.from_template('nginx-node.conf', Nginx, f'node-{number}.conf',
                                      FPM_SOCKET=f'unix:{self.fpm_socket(number)}',
                                      DSN=self.setting[1], TRUSTED_PROXIES=trusted)
            fpm.append(self.fpm_config(number))
            http += self.server_block(port, node, tls=False)
        balancer = Template(DEPLOY / 'nginx-balancer.conf', Nginx).fill(self.values(
            NODE1=f'127.0.0.1:{self.node_ports[0]}', NODE2=f'127.0.0.1:{self.node_ports[1]}'))
        upstreams, lines = split_server(balancer, 'board/deploy/nginx-balancer.conf')
        upstreams = self.save('upstreams.conf', upstreams)
        lines = self.save('balancer.conf', lines + f'proxy_bind {quoted(Nginx, BALANCER_ADDRESS)};\n')
        http = [f'include {quoted(Nginx, upstreams, "include")};'] + \
            self.server_block(self.options.port, lines, self.options.tls) + http
        nginx = self.nginx_config(http)
        for number, config in enumerate(fpm, 1):
            self.start_fpm(number, config)
        self.start_nginx(nginx)
        self.nodes = [f'http://127.0.0.1:{port}/board/' for port in self.node_ports]

    def wait_for_database(self, pgbin, sockets):
        meaning = {1: 'rejecting connections', 2: 'no response', 3: 'no attempt made'}
        deadline = time.monotonic() + DATABASE_SECONDS
        while True:
            code = subprocess.run([pgbin / 'pg_isready', '-q', '-h', sockets, '-U', 'brevio',
                                   '-d', 'postgres']).returncode
            if code == 0:
                return
            if time.monotonic() > deadline:
                raise Failure(f'PostgreSQL did not accept connections on {sockets} within '
                              f'{DATABASE_SECONDS} s (pg_isready: '
                              f'{meaning.get(code, f"status {code}")})')
            self.supervisor.pause(0.05)

    def create_database(self, sockets):
        def psql(*args, capture=False):
            done = subprocess.run(['psql', '-h', sockets, '-U', 'brevio', '-d', 'postgres', *args],
                                  stdout=subprocess.PIPE if capture else None, text=True)
            if done.returncode != 0:
                raise Failure(f'psql {" ".join(args)} ended with status {done.returncode}')
            return done.stdout
        query = "SELECT 1 FROM pg_database WHERE datname = 'brevio'"
        if psql('-tAc', query, capture=True).strip() != '1':
            psql('-q', '-c', 'CREATE DATABASE brevio')


def deployments():
    # The cluster builds on the classes above.
    from cluster import Cluster
    return {
        'builtin': Builtin,
        'nginx': NginxDeployment,
        'apache': ApacheDeployment,
        'pgsql2': Pgsql2,
        'cluster': Cluster,
    }
