"""The board on several hosts: each host a network namespace of its own on this machine, joined
by a bridge, as the machines of a team's cluster would be by their network.

  lb    10.77.0.10  HAProxy (board/deploy/haproxy.cfg) on this machine's 127.0.0.1:PORT, and an
                    etcd member (board/deploy/etcd.yml) on 2379 and 2380
  web1  10.77.0.11  nginx and php-fpm (board/deploy/nginx-node.conf) on port 80, and HAProxy
                    (board/deploy/haproxy-primary.cfg) on its own 127.0.0.1:5000 to the primary
  web2  10.77.0.12  the same
  db1   10.77.0.21  Patroni (board/deploy/patroni.yml) with PostgreSQL on 5432, its REST API on
                    8008, and an etcd member
  db2   10.77.0.22  the same

The web nodes reach the primary through Patroni's own routing: each node's HAProxy asks both
Patroni REST APIs which host holds the leader's lock, and closes the connections to one that
loses it. Patroni keeps the replication synchronous and strict, so a post is answered only once
both database hosts have it on disk. The network exists only inside the namespaces: this
machine itself gets no address or route in it, and reaches the board through the balancer's
listening socket, which is made here on 127.0.0.1 and handed to HAProxy. Once the board is up,
every server is started again when it ends, as a service manager would: a fault injected into
one host is the cluster's to survive.
"""

import json
import os
import secrets
import socket
import subprocess
import time
from pathlib import Path

import host
from configs import Haproxy, Nginx, PgCtl, Refused, Template, Yaml, dsn_value
from deployments import DEPLOY, Failure, WithNginx, quoted, say

NETWORK = '10.77.0.0/24'
HOSTS = {'lb': '10.77.0.10', 'web1': '10.77.0.11', 'web2': '10.77.0.12',
         'db1': '10.77.0.21', 'db2': '10.77.0.22'}
DATABASE_HOSTS = ('db1', 'db2')
WEB_HOSTS = ('web1', 'web2')
ETCD_HOSTS = ('db1', 'db2', 'lb')
SCOPE = 'brevio'
PG_PORT = 5432
REST_PORT = 8008
ETCD_CLIENT_PORT = 2379
ETCD_PEER_PORT = 2380
# Bootstrapping the first database host and copying it to the second takes a few seconds; on a
# loaded machine with two cores far more.
CLUSTER_SECONDS = 120
# A request is ended by its node past this (php-fpm's request_terminate_timeout): a PHP worker
# waiting on a database host that was stopped would wait forever, since the host's kernel still
# acknowledges every packet. HAProxy's timeout server is longer (haproxy.cfg).
REQUEST_SECONDS = 30
ETCD_USER = 'etcd' if host.AS_ROOT else host.ME
HAPROXY_USER = 'haproxy' if host.AS_ROOT else host.ME


PRIMARY_PORT = 5000


def dsn(password):
    """The web nodes' connection: the primary, through the node's own HAProxy. libpq checks
    that the server takes writes (target_session_attrs) before a connection is used: HAProxy
    takes a host for up until its checks say otherwise, so just after its start it may send a
    connection to the standby, whose board may lag behind the primary's."""
    return (f'pgsql:host=127.0.0.1;port={PRIMARY_PORT};dbname=brevio;user=brevio;'
            f'password={dsn_value(password)};target_session_attrs=read-write')


class Cluster(WithNginx):
    """Five hosts in network namespaces: the balancer, two web nodes, two database hosts under
    Patroni, and three etcd members on the database hosts and the balancer."""

    packages = WithNginx.packages + ('BOARD_PGSQL_PACKAGES', 'BOARD_CLUSTER_PACKAGES')
    data_goes_into = (Yaml, PgCtl)

    @classmethod
    def refuse_unwritable(cls, options):
        if not host.AS_ROOT:
            raise Refused('--server cluster makes network namespaces and a bridge: run it as '
                          'root')
        if options.node_ports:
            raise Refused('--node-ports: the cluster\'s nodes listen on port 80 of their own '
                          'hosts, which this machine does not reach')
        super().refuse_unwritable(options)

    def __init__(self, *args):
        super().__init__(*args)
        # Unique per run, so that a run never meets another's namespaces, nor one left over.
        self.prefix = f'brevio-{self.options.port}-{secrets.token_hex(3)}'
        self.secrets = {}

    def netns(self, name):
        return f'{self.prefix}-{name}'

    def on(self, name, argv):
        """argv run on the host name."""
        return ['ip', 'netns', 'exec', self.netns(name)] + [str(a) for a in argv]

    # ---- the network

    def make_network(self):
        """A bridge in a namespace of its own (the switch) and a veth from it to each host:
        eth0 in the host, named after the host on the switch."""
        switch = self.netns('net')
        self.supervisor.make_namespace(switch)
        ip = ['ip', '-n', switch]
        run = lambda *argv: subprocess.run([str(a) for a in argv], check=True)
        run(*ip, 'link', 'add', 'br0', 'type', 'bridge')
        run(*ip, 'link', 'set', 'br0', 'up')
        for name, address in HOSTS.items():
            ns = self.netns(name)
            self.supervisor.make_namespace(ns)
            run('ip', '-n', ns, 'link', 'set', 'lo', 'up')
            run('ip', '-n', ns, 'link', 'add', 'eth0', 'type', 'veth', 'peer', 'name', name,
                'netns', switch)
            run(*ip, 'link', 'set', name, 'master', 'br0', 'up')
            run('ip', '-n', ns, 'addr', 'add', f'{address}/24', 'dev', 'eth0')
            run('ip', '-n', ns, 'link', 'set', 'eth0', 'up')

    # ---- what the database hosts keep

    def load_secrets(self, folder):
        """The database's passwords, made on the first run and kept beside its data (root's
        only), since the data keeps them too."""
        path = folder / 'secrets.json'
        if path.exists():
            self.secrets = json.loads(path.read_text())
        else:
            self.secrets = {name: secrets.token_urlsafe(18)
                            for name in ('superuser', 'replication', 'brevio')}
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, 'w') as f:
                json.dump(self.secrets, f)

    def folder_of(self, path, user):
        path.mkdir(mode=0o700, exist_ok=True)
        host.give(path, user, with_group=True)
        os.chmod(path, 0o700)
        return path

    # ---- starting

    def start(self):
        pgbin = Path(max(Path('/usr/lib/postgresql').glob('*/bin'),
                         key=lambda p: int(p.parent.name) if p.parent.name.isdigit() else 0))
        cluster = Path(self.data) / 'cluster'
        cluster.mkdir(exist_ok=True)
        os.chmod(cluster, 0o755)
        self.load_secrets(cluster)
        self.supervisor.leave_nothing(self.work)
        self.make_network()

        members = ','.join(f'{name}=http://{HOSTS[name]}:{ETCD_PEER_PORT}' for name in ETCD_HOSTS)
        for name in ETCD_HOSTS:
            address = HOSTS[name]
            config = self.from_template(
                'etcd.yml', Yaml, f'etcd-{name}.yml', NAME=name, SCOPE=SCOPE,
                ETCD_DATA=self.folder_of(cluster / f'etcd-{name}', ETCD_USER),
                CLIENT_URL=f'http://{address}:{ETCD_CLIENT_PORT}',
                PEER_URL=f'http://{address}:{ETCD_PEER_PORT}', MEMBERS=members)
            self.start_on(name, 'etcd', host.as_user(ETCD_USER, [
                '/usr/bin/etcd', '--config-file', config]))

        etcd_hosts = ','.join(f'{HOSTS[name]}:{ETCD_CLIENT_PORT}' for name in ETCD_HOSTS)
        for name in DATABASE_HOSTS:
            address = HOSTS[name]
            run = self.folder_of(self.work / name, host.DB_USER)
            config = self.from_template(
                'patroni.yml', Yaml, f'patroni-{name}.yml', SCOPE=SCOPE, NAME=name,
                REST_ADDRESS=f'{address}:{REST_PORT}', ETCD_HOSTS=etcd_hosts,
                PG_ADDRESS=f'{address}:{PG_PORT}',
                PG_DATA=self.folder_of(cluster / name, host.DB_USER), PG_BIN=pgbin,
                PGPASS=run / 'pgpass', SOCKETS=run, NETWORK=NETWORK,
                SUPERUSER_PASSWORD=self.secrets['superuser'],
                REPLICATION_PASSWORD=self.secrets['replication'])
            # Patroni stops PostgreSQL itself on a TERM, a primary after a checkpoint.
            self.start_on(name, 'patroni', host.as_user(host.DB_USER, [
                '/usr/bin/patroni', config]), grace=15)
        self.wait_for_replication()
        self.create_database()

        self.setting = ('BREVIO_BOARD_DSN', dsn(self.secrets['brevio']))
        for name in WEB_HOSTS:
            self.start_route_to_primary(name)
        # admin.php reaches the database as a web node does.
        self.admin_prefix = self.on(WEB_HOSTS[0], [])
        self.set_up_board()
        self.start_web_nodes()
        self.start_balancer()

    def start_on(self, name, what, argv, **how):
        return self.supervisor.start(f'{name} {what}', self.on(name, argv), restart=True, **how)

    def haproxy_global(self, name):
        """HAProxy's own global section: its pid file, its log on stderr, its user."""
        q = lambda value: quoted(Haproxy, value)
        lines = ['global',
                 f'    pidfile {q(self.work / f"haproxy-{name}.pid")}',
                 '    log stderr format raw local0 notice',
                 '    maxconn 8000']
        if host.AS_ROOT:
            lines += [f'    user {q(HAPROXY_USER)}', f'    group {q(HAPROXY_USER)}']
        return '\n'.join(lines) + '\n\n'

    def start_route_to_primary(self, name):
        route = Template(DEPLOY / 'haproxy-primary.cfg', Haproxy).fill(self.values(
            LISTEN=f'127.0.0.1:{PRIMARY_PORT}', REST_PORT=REST_PORT,
            DB1=f'{HOSTS["db1"]}:{PG_PORT}', DB2=f'{HOSTS["db2"]}:{PG_PORT}'))
        config = self.save(f'haproxy-{name}.cfg', self.haproxy_global(name) + route)
        self.start_on(name, 'haproxy', ['/usr/sbin/haproxy', '-db', '-f', config])
        self.wait_for_route(name)

    def wait_for_route(self, name):
        """Until the node's HAProxy has taken the standby out: five connections in a row reach
        the primary (it sends them to each host in turn while it takes both for up)."""
        deadline = time.monotonic() + CLUSTER_SECONDS
        good = 0
        while good < 5:
            done = subprocess.run(self.on(name, [
                'psql', '-X', '-q', '-tA', '-c', 'SELECT 1',
                f'host=127.0.0.1 port={PRIMARY_PORT} user=postgres dbname=postgres '
                'target_session_attrs=read-write connect_timeout=2']), capture_output=True,
                env=dict(os.environ, PGPASSWORD=self.secrets['superuser']))
            good = good + 1 if done.returncode == 0 else 0
            if time.monotonic() > deadline:
                raise Failure(f'{name}: no primary behind 127.0.0.1:{PRIMARY_PORT} within '
                              f'{CLUSTER_SECONDS} s')
            self.supervisor.pause(0.2)

    def start_web_nodes(self):
        trusted = HOSTS['lb'] + (f',{self.trusted}' if self.trusted else '')
        for number, name in enumerate(WEB_HOSTS, 1):
            node = self.from_template('nginx-node.conf', Nginx, f'node-{number}.conf',
                                      FPM_SOCKET=f'unix:{self.fpm_socket(number)}',
                                      DSN=self.setting[1], TRUSTED_PROXIES=trusted)
            fpm = self.fpm_config(number, [f'request_terminate_timeout = {REQUEST_SECONDS}s'])
            os.chmod(fpm, 0o600)
            os.chmod(node, 0o600)
            nginx = self.nginx_config(self.server_block(f'{HOSTS[name]}:80', node, tls=False),
                                      name=f'nginx-{name}')
            php = host.php_version()
            self.start_on(name, 'php-fpm', [f'/usr/sbin/php-fpm{php}', '--nodaemonize',
                                            '--fpm-config', fpm])
            self.start_on(name, 'nginx', ['/usr/sbin/nginx', '-e', '/dev/stderr', '-c', nginx])

    def server_block(self, listen, lines, tls):
        return ['server {',
                f'    listen {quoted(Nginx, listen)};',
                f'    include {quoted(Nginx, lines, "include")};',
                '}']

    def start_balancer(self):
        """HAProxy on the balancer's host, listening on a socket made here, on this machine's
        127.0.0.1, and handed to it: a restarted HAProxy takes the same socket, and clients
        that come meanwhile wait in its backlog."""
        o = self.options
        listening = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listening.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            listening.bind(('127.0.0.1', o.port))
        except OSError as e:
            raise Failure(f'127.0.0.1:{o.port}: {e.strerror}') from None
        listening.listen(4096)
        self.listening = listening
        fd = listening.fileno()
        values = self.values(LISTEN=f'fd@{fd}', NODE1=f'{HOSTS["web1"]}:80',
                             NODE2=f'{HOSTS["web2"]}:80')
        balancer = Template(DEPLOY / 'haproxy.cfg', Haproxy).fill(values)
        if o.tls:
            pem = self.work / 'tls.pem'
            fd_pem = os.open(pem, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd_pem, 'wb') as f:
                for part in ('cert.pem', 'key.pem'):
                    f.write(Path(o.tls, part).read_bytes().rstrip(b'\n') + b'\n')
            values['TLS_PEM'] = pem
            frontend = Template(DEPLOY / 'haproxy-tls.cfg', Haproxy).fill(values)
            balancer = replace_section(balancer, 'frontend board', frontend)
        config = self.save('haproxy-lb.cfg', self.haproxy_global('lb') + balancer)
        self.start_on('lb', 'haproxy', ['/usr/sbin/haproxy', '-db', '-f', config],
                      pass_fds=(fd,))

    # ---- waiting for the database

    def rest(self, name, path):
        """The status of GET path on the Patroni of database host name, asked from the
        balancer's host; 0 when it does not answer."""
        done = subprocess.run(self.on('lb', [
            'curl', '-s', '-o', '/dev/null', '-m', '2', '-w', '%{http_code}',
            f'http://{HOSTS[name]}:{REST_PORT}{path}']), capture_output=True, text=True)
        return int(done.stdout or 0)

    def wait_for_replication(self):
        """Until one database host is the primary and the other its synchronous standby: before
        that no commit is answered."""
        deadline = time.monotonic() + CLUSTER_SECONDS
        while True:
            roles = {name: (self.rest(name, '/primary'), self.rest(name, '/sync'))
                     for name in DATABASE_HOSTS}
            primary = [name for name, (p, _) in roles.items() if p == 200]
            standby = [name for name, (_, s) in roles.items() if s == 200]
            if len(primary) == 1 and len(standby) == 1 and primary != standby:
                return
            if time.monotonic() > deadline:
                raise Failure(f'no primary with a synchronous standby within {CLUSTER_SECONDS} s '
                              f"(Patroni's /primary and /sync on each host: {roles})")
            self.supervisor.pause(0.5)

    def psql(self, sql, *variables):
        """SQL on the primary as its superuser, from the balancer's host; psql's variables
        (-v NAME=VALUE) quote what goes into it."""
        hosts = ','.join(HOSTS[name] for name in DATABASE_HOSTS)
        argv = ['psql', '-X', '-q', '-tA', '-v', 'ON_ERROR_STOP=1',
                f'host={hosts} port={PG_PORT} user=postgres dbname=postgres '
                'target_session_attrs=read-write connect_timeout=2']
        for name, value in variables:
            argv += ['-v', f'{name}={value}']
        env = dict(os.environ, PGPASSWORD=self.secrets['superuser'])
        done = subprocess.run(self.on('lb', argv), input=sql, env=env, capture_output=True,
                              text=True)
        if done.returncode != 0:
            raise Failure(f'psql on the primary: {done.stderr.strip()}')
        return done.stdout

    def create_database(self):
        password = ('password', self.secrets['brevio'])
        if self.psql("SELECT 1 FROM pg_roles WHERE rolname = 'brevio'").strip() != '1':
            self.psql("CREATE ROLE brevio LOGIN PASSWORD :'password'", password)
        if self.psql("SELECT 1 FROM pg_database WHERE datname = 'brevio'").strip() != '1':
            self.psql('CREATE DATABASE brevio OWNER brevio')
        # The board refuses a post at once while the primary has no synchronous standby, which
        # it reads from pg_stat_replication.
        self.psql('GRANT pg_read_all_stats TO brevio')

    def announce(self):
        # admin.php reaches the database as a web node does.
        say(f'Admin netns: {self.netns(WEB_HOSTS[0])}')
        for name, address in HOSTS.items():
            say(f'Host {name}: {address} {self.netns(name)}')
        super().announce()
        self.supervisor.restarting = True


def replace_section(config, header, section):
    """An HAProxy configuration with the section that starts with the line header replaced by
    section: a section runs until the next line that starts at the margin."""
    lines = config.splitlines(keepends=True)
    start = next((i for i, line in enumerate(lines) if line.rstrip('\n') == header), None)
    if start is None:
        raise Failure(f'board/deploy/haproxy.cfg has no "{header}" section')
    end = start + 1
    while end < len(lines) and (not lines[end].strip() or lines[end][0] in ' \t'):
        end += 1
    return ''.join(lines[:start]) + section + '\n' + ''.join(lines[end:])
