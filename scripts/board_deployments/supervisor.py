"""The servers of a deployment: each started in a process group of its own, watched while it
runs, and stopped in the reverse order of their start, so the database goes last.

A server that forks workers (PHP's built-in server, php-fpm, nginx, Apache, PostgreSQL) leaves
them running when only its first process is ended: signals go to the whole group, and what is
left of a group after a grace period is killed.

A deployment over several hosts runs each host's servers in a network namespace of its own:
those servers are started again when they end, as a service manager would, and at the stop
whatever still runs in a namespace (PostgreSQL, which Patroni starts in a session of its own)
is killed before the namespace goes. A guardian process, in a session of its own, is told of
every process group and namespace as it is made: when this process ends without stopping them,
even by SIGKILL, the guardian kills and removes what is left.
"""

import ctypes
import os
import select
import shutil
import signal
import subprocess
import sys
import time

# How long a server has to end after its signal before its group is killed.
GRACE_SECONDS = 5
PR_SET_CHILD_SUBREAPER = 36


class StopRequested(Exception):
    """A TERM or INT (Ctrl-C) came: stop everything, cleanly, and end with success."""


class ServerEnded(Exception):
    """A server of the deployment ended by itself."""

    def __init__(self, server):
        super().__init__(f'{server.name} (pid {server.pid}) ended {server.ended()}')
        self.server = server


def describe(info):
    """How a process ended, from os.waitid: "with status 1", "by signal 9 (SIGKILL)"."""
    if info.si_code == os.CLD_EXITED:
        return f'with status {info.si_status}'
    try:
        return f'by signal {info.si_status} ({signal.Signals(info.si_status).name})'
    except ValueError:
        return f'by signal {info.si_status}'


class Server:
    def __init__(self, name, process, stop_signal, how=None, grace=GRACE_SECONDS):
        self.name = name
        self.process = process
        self.pid = process.pid
        self.stop_signal = stop_signal
        self.grace = grace
        # How to start it again (argv, env, pass_fds) for a server that is to be restarted.
        self.how = how
        self.started_at = time.monotonic()
        self._end = None

    def ended(self):
        """How the server's first process ended, or None while it runs. It is left unreaped
        until reap(): its pid names the group, and no other process can take it meanwhile."""
        if self._end is None:
            info = os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
            if info is not None:
                self._end = describe(info)
        return self._end

    def signal_group(self, number):
        try:
            os.killpg(self.pid, number)
        except ProcessLookupError:
            pass

    def reap(self):
        """The first process reaped, then the rest of the group awaited: a worker killed is
        gone only once reaped, here when it outlived its server (see adopt_orphans)."""
        self.process.wait()
        deadline = time.monotonic() + self.grace
        while time.monotonic() < deadline:
            try:
                while os.waitid(os.P_PGID, self.pid, os.WEXITED | os.WNOHANG):
                    pass
            except ChildProcessError:
                pass
            try:
                os.killpg(self.pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.01)


def adopt_orphans():
    """Workers whose server died become this process's children rather than init's (Linux's
    child subreaper), so that they are reaped as soon as they are killed: an init that reaps
    now and then would keep their group alive for a while after the stop."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def reap_adopted(servers):
    """Orphans this process adopted (see adopt_orphans) reaped once they end, but for the
    servers' own first processes, whose end is watched. Patroni starts PostgreSQL through a
    process that leaves at once, so PostgreSQL is adopted here: unreaped, it would stay a
    zombie that Patroni takes for a PostgreSQL still running."""
    leaders = {server.pid for server in servers}
    me = str(os.getpid())
    for entry in os.scandir('/proc'):
        if not entry.name.isdigit() or int(entry.name) in leaders:
            continue
        try:
            with open(f'/proc/{entry.name}/stat') as f:
                # pid (comm) state ppid ...: comm may hold spaces and parentheses.
                state, ppid = f.read().rsplit(')', 1)[1].split()[:2]
        except (OSError, IndexError, ValueError):
            continue
        if state == 'Z' and ppid == me:
            try:
                os.waitpid(int(entry.name), os.WNOHANG)
            except ChildProcessError:
                pass


def namespace_pids(name):
    done = subprocess.run(['ip', 'netns', 'pids', name], capture_output=True, text=True)
    return [int(pid) for pid in done.stdout.split()] if done.returncode == 0 else []


def remove_namespace(name):
    """Every process still in the namespace killed, then the namespace removed; its devices
    (veths, the bridge) go with it."""
    deadline = time.monotonic() + GRACE_SECONDS
    while (pids := namespace_pids(name)) and time.monotonic() < deadline:
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
    subprocess.run(['ip', 'netns', 'delete', name], stderr=subprocess.DEVNULL)


def guard(orders):
    """The guardian's life: it reads what is made ("group PID", "netns NAME") and what is gone
    ("reaped PID", "removed NAME") until the supervisor's end closes the pipe, then ends what is
    left. A group is killed only while its leader is still unreaped (by the supervisor, which
    says so first): its pid cannot have been given to anyone else."""
    groups, namespaces, folders = set(), [], []
    with os.fdopen(orders, 'r') as lines:
        for line in lines:
            what, _, value = line.rstrip('\n').partition(' ')
            if what == 'group':
                groups.add(int(value))
            elif what == 'reaped':
                groups.discard(int(value))
            elif what == 'netns':
                namespaces.append(value)
            elif what == 'removed' and value in namespaces:
                namespaces.remove(value)
            elif what == 'folder':
                folders.append(value)
    for group in groups:
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for name in reversed(namespaces):
        remove_namespace(name)
    for folder in folders:
        # The copy of the scripts in it is read-only, as installed.
        for root, dirs, _ in os.walk(folder):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        shutil.rmtree(folder, ignore_errors=True)


def start_guardian():
    """The guardian forked, in a session of its own (a Ctrl-C or a kill of this process's
    group does not reach it); the pipe's end it is told through."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(write)
            os.setsid()
            for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                signal.signal(number, signal.SIG_IGN)
            guard(read)
        finally:
            os._exit(0)
    os.close(read)
    os.set_inheritable(write, False)
    return pid, os.fdopen(write, 'w', buffering=1)


class Supervisor:
    """Starts the servers, waits on them and on the stop signals, and stops them all."""

    # How long after its end a server that is restarted is started again, at the least.
    RESTART_SECONDS = 1

    def __init__(self):
        self.servers = []
        self.namespaces = []
        # Servers to be restarted are, once the deployment is up: until then one that ends
        # stops it, as any server does.
        self.restarting = False
        self._stop = False
        self._guardian = None
        self._orders = None
        adopt_orphans()
        read, write = os.pipe()
        os.set_blocking(read, False)
        os.set_blocking(write, False)
        self._wakeup = read
        signal.set_wakeup_fd(write)
        for number in (signal.SIGTERM, signal.SIGINT):
            signal.signal(number, self._stop_requested)
        # Only so that a server's end wakes the wait below; nothing is done in the handler.
        signal.signal(signal.SIGCHLD, lambda *_: None)

    def _stop_requested(self, *_):
        self._stop = True

    def _order(self, line):
        if self._orders is None:
            self._guardian, self._orders = start_guardian()
        self._orders.write(line + '\n')

    def start(self, name, argv, env=None, stop_signal=signal.SIGTERM, restart=False,
              pass_fds=(), grace=GRACE_SECONDS):
        """Starts argv as a server in a session (and so a process group) of its own; one to be
        restarted is started again whenever it ends (and the guardian knows of it)."""
        process = subprocess.Popen(argv, env=env, start_new_session=True, stdin=subprocess.DEVNULL,
                                   pass_fds=pass_fds)
        server = Server(name, process, stop_signal, (argv, env, pass_fds) if restart else None,
                        grace)
        self.servers.append(server)
        if restart or self._orders is not None:
            self._order(f'group {server.pid}')
        print(f'started {name} (pid {server.pid})', file=sys.stderr, flush=True)
        return server

    def leave_nothing(self, folder):
        """folder removed by the guardian if this process ends without removing it."""
        self._order(f'folder {folder}')

    def make_namespace(self, name):
        """A network namespace (ip netns), removed at the stop with all that runs in it; the
        guardian learns of it before it exists, so that none is left behind."""
        self._order(f'netns {name}')
        subprocess.run(['ip', 'netns', 'add', name], check=True)
        self.namespaces.append(name)

    def _restart(self, server):
        print(f'scripts/board: {server.name} (pid {server.pid}) ended {server.ended()}; '
              'starting it again', file=sys.stderr, flush=True)
        server.signal_group(signal.SIGKILL)
        server.reap()
        self._reaped(server)
        time.sleep(max(0.0, server.started_at + self.RESTART_SECONDS - time.monotonic()))
        argv, env, pass_fds = server.how
        again = self.start(server.name, argv, env, server.stop_signal, True, pass_fds,
                           server.grace)
        # In its old place: the stop goes in the reverse order of the first starts.
        self.servers.remove(again)
        self.servers[self.servers.index(server)] = again

    def _reaped(self, server):
        if self._orders is not None:
            self._order(f'reaped {server.pid}')

    def check(self):
        """Raises StopRequested once a stop signal came, ServerEnded once a server ended (one
        to be restarted is started again instead)."""
        if self._stop:
            raise StopRequested()
        reap_adopted(self.servers)
        for server in list(self.servers):
            if server.ended() is not None:
                if server.how is None or not self.restarting:
                    raise ServerEnded(server)
                self._restart(server)

    def pause(self, seconds):
        """Waits up to seconds, less when a signal comes, then checks."""
        select.select([self._wakeup], [], [], seconds)
        try:
            while os.read(self._wakeup, 512):
                pass
        except BlockingIOError:
            pass
        self.check()

    def watch(self):
        """Runs until a stop signal (StopRequested) or the end of any server (ServerEnded)."""
        while True:
            self.pause(60)

    def stop_all(self):
        """Every server stopped, the last started first, each with its own signal. A further
        TERM or INT while stopping changes nothing: the stop goes on to the end."""
        for server in reversed(self.servers):
            server.signal_group(server.stop_signal)
            deadline = time.monotonic() + server.grace
            while server.ended() is None and time.monotonic() < deadline:
                # Patroni waits for its PostgreSQL to be gone, which is adopted here.
                reap_adopted(self.servers)
                time.sleep(0.05)
            # Workers a server left behind, or a server that would not end.
            server.signal_group(signal.SIGKILL)
            server.reap()
            self._reaped(server)
        self.servers = []
        for name in reversed(self.namespaces):
            remove_namespace(name)
            self._order(f'removed {name}')
        self.namespaces = []
        if self._orders is not None:
            self._orders.close()
            os.waitpid(self._guardian, 0)
            self._orders = None
