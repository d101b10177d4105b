"""The servers of a deployment: each started in a process group of its own, watched while it
runs, and stopped in the reverse order of their start, so the database goes last.

A server that forks workers (PHP's built-in server, php-fpm, nginx, Apache, PostgreSQL) leaves
them running when only its first process is ended: signals go to the whole group, and what is
left of a group after a grace period is killed.
"""

import ctypes
import os
import select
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
    def __init__(self, name, process, stop_signal):
        self.name = name
        self.process = process
        self.pid = process.pid
        self.stop_signal = stop_signal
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
        deadline = time.monotonic() + GRACE_SECONDS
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


class Supervisor:
    """Starts the servers, waits on them and on the stop signals, and stops them all."""

    def __init__(self):
        self.servers = []
        self._stop = False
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

    def start(self, name, argv, env=None, stop_signal=signal.SIGTERM):
        """Starts argv as a server in a session (and so a process group) of its own."""
        process = subprocess.Popen(argv, env=env, start_new_session=True, stdin=subprocess.DEVNULL)
        server = Server(name, process, stop_signal)
        self.servers.append(server)
        print(f'started {name} (pid {server.pid})', file=sys.stderr, flush=True)
        return server

    def check(self):
        """Raises StopRequested once a stop signal came, ServerEnded once a server ended."""
        if self._stop:
            raise StopRequested()
        for server in self.servers:
            if server.ended() is not None:
                raise ServerEnded(server)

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
            deadline = time.monotonic() + GRACE_SECONDS
            while server.ended() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            # Workers a server left behind, or a server that would not end.
            server.signal_group(signal.SIGKILL)
            server.reap()
        self.servers = []
