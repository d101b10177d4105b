"""The board's page in a real browser: a deployment started by scripts/board as users start it,
and headless Chromium driven through Selenium and the DevTools protocol. Shared by the browser
tests (tst_page.py) and the page's benchmark (scripts/bench-page).

Run with Debian's /usr/bin/python3, which sees python3-selenium."""

import itertools
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import websocket
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_for(condition, seconds, step=0.1):
    """The first true value of condition() within the time, else None."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


class Board:
    """scripts/board --server NAME on a free port of 127.0.0.1, with its data in a temporary
    folder. stop() and start() again keep the port and the data: the same board comes back."""

    def __init__(self, server, extra=()):
        self.server = server
        self.extra = list(extra)
        self.work = tempfile.mkdtemp(prefix='brevio-page-')
        # The servers' own users (www-data, postgres) must reach the data folder.
        os.chmod(self.work, 0o755)
        self.port = free_port()
        self.process = None
        self.base = None
        self.setting = None
        self.starts = 0
        self.start()

    def start(self):
        args = ['bash', os.path.join(ROOT, 'scripts/board'), '--server', self.server,
                '--port', str(self.port), '--data', os.path.join(self.work, 'data')] + self.extra
        if self.server == 'pgsql2':
            args += ['--node-ports', f'{free_port()},{free_port()}']
        self.log_path = os.path.join(self.work, 'log')
        with open(self.log_path, 'ab') as log:
            self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=subprocess.STDOUT, start_new_session=True)

        def printed():
            text = self.log()
            base = re.findall(r'^Board: (\S+)$', text, re.M)
            if len(base) > self.starts:
                return base[-1]
            if self.process.poll() is not None:
                raise RuntimeError(f'scripts/board ended:\n{text[-3000:]}')
            return None
        self.base = wait_for(printed, 120)
        if not self.base:
            raise RuntimeError(f'scripts/board did not start:\n{self.log()[-3000:]}')
        self.setting = re.findall(r'^Env: (\w+)=(.*)$', self.log(), re.M)[-1]
        self.starts += 1

    def stop(self):
        """The TERM a user sends with Ctrl-C; the script stops all it started."""
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()

    def close(self):
        self.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def log(self):
        with open(self.log_path, encoding='utf-8', errors='replace') as f:
            return f.read()

    def admin(self, command, data=b''):
        env = dict(os.environ)
        env[self.setting[0]] = self.setting[1]
        done = subprocess.run(['php', os.path.join(ROOT, 'board/admin.php'), command], input=data,
                              env=env, capture_output=True, timeout=60, check=True)
        return done.stdout

    def set_lines(self, lines):
        """Replaces the stored board; lines newest first."""
        self.admin('import', ''.join(f'{line}\r\n' for line in lines).encode())

    def lines(self):
        return self.admin('export').decode().split('\r\n')[:-1]

    def post(self, name, text):
        """A post by another client: a plain GET of pager.php."""
        query = urllib.parse.urlencode({'name': name, 'text': text})
        with urllib.request.urlopen(f'{self.base}pager.php?{query}', timeout=10) as answer:
            return answer.status

    def get(self, path=''):
        """[status, headers, body] of a GET of the base URL + path."""
        try:
            with urllib.request.urlopen(self.base + path, timeout=10) as answer:
                return answer.status, answer.headers, answer.read()
        except urllib.error.HTTPError as refused:
            return refused.code, refused.headers, refused.read()


class Browser:
    """Headless Chromium (Debian's, with its chromedriver), its console and network logged."""

    def __init__(self, width=1280, height=800):
        options = webdriver.ChromeOptions()
        options.binary_location = '/usr/bin/chromium'
        # As root Chromium runs only without its sandbox.
        for arg in ['--headless=new', '--no-sandbox', '--disable-dev-shm-usage',
                    f'--window-size={width},{height}', '--lang=en-GB']:
            options.add_argument(arg)
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL', 'performance': 'ALL'})
        self.driver = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)
        self.driver.set_script_timeout(60)
        self.init_scripts = []
        self.network = []
        self.console = []

    def quit(self):
        self.driver.quit()

    def cdp(self, command, **params):
        return self.driver.execute_cdp_cmd(command, params)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def open(self, url, scheme='light', width=1280, height=800, before=None):
        """A first visit: nothing kept from an earlier one (storage, cache), the colour
        scheme and viewport set, `before` run in the page ahead of its own script."""
        origin = urllib.parse.urlsplit(url)
        self.cdp('Storage.clearDataForOrigin', origin=f'{origin.scheme}://{origin.netloc}',
                 storageTypes='all')
        self.cdp('Network.clearBrowserCache')
        self.scheme(scheme)
        self.viewport(width, height)
        for script in self.init_scripts:
            self.cdp('Page.removeScriptToEvaluateOnNewDocument', identifier=script)
        self.init_scripts = []
        if before:
            self.init_scripts.append(self.cdp('Page.addScriptToEvaluateOnNewDocument',
                                              source=before)['identifier'])
        self.drain()
        self.network = []
        self.console = []
        self.driver.get(url)

    def scheme(self, name):
        self.cdp('Emulation.setEmulatedMedia',
                 features=[{'name': 'prefers-color-scheme', 'value': name}])

    def viewport(self, width, height):
        self.cdp('Emulation.setDeviceMetricsOverride', width=width, height=height,
                 deviceScaleFactor=1, mobile=width < 600)

    def drain(self):
        """Reads the logs gathered since the last call into self.network and self.console."""
        for entry in self.driver.get_log('performance'):
            message = json.loads(entry['message'])['message']
            self.network.append(message)
        self.console += self.driver.get_log('browser')

    def errors(self):
        self.drain()
        return [e for e in self.console if e['level'] == 'SEVERE']

    def _for(self, suffix, method):
        """The parameters of every logged `method` event of a request for a URL ending in
        suffix (the query left out)."""
        self.drain()
        urls = {m['params']['requestId']: m['params']['request']['url']
                for m in self.network if m['method'] == 'Network.requestWillBeSent'}
        return [m['params'] for m in self.network if m['method'] == method
                and urls.get(m['params']['requestId'], '').split('?')[0].endswith(suffix)]

    def answers(self, suffix, header=None):
        """The HTTP status of every request for a URL ending in suffix, as the server sent it
        (a revalidated copy reaches the page as 200; the wire saw 304); with `header`, that
        header's value beside it."""
        got = self._for(suffix, 'Network.responseReceivedExtraInfo')
        if header is None:
            return [p['statusCode'] for p in got]
        return [(p['statusCode'], {k.lower(): v for k, v in p['headers'].items()}.get(header))
                for p in got]

    def requests(self, suffix):
        """The headers of every request for a URL ending in suffix, as sent on the wire."""
        return [{k.lower(): v for k, v in p['headers'].items()}
                for p in self._for(suffix, 'Network.requestWillBeSentExtraInfo')]

    def hide(self):
        """Another tab in front, as when the reader switches tabs; the driver stays with the
        page, which goes on running in the background."""
        self.other_tab = self.cdp('Target.createTarget', url='about:blank')['targetId']

    def show(self):
        """The page's tab in front again, the other one closed."""
        self.cdp('Target.activateTarget', targetId=self.target())
        self.cdp('Target.closeTarget', targetId=self.other_tab)

    def target(self):
        return self.cdp('Target.getTargetInfo')['targetInfo']['targetId']

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.driver.save_screenshot(path)


class SignIn:
    """Answers the browser's own sign-in prompt (an HTTP Basic challenge) with a name and a
    password, as a reader types them, for every challenge the page's tab meets until closed.
    Headless Chromium has no prompt to type into: the DevTools protocol's Fetch domain is where
    it asks."""

    def __init__(self, browser, user, password):
        address = browser.driver.capabilities['goog:chromeOptions']['debuggerAddress']
        with urllib.request.urlopen(f'http://{address}/json/list', timeout=10) as answer:
            targets = json.load(answer)
        url = next(t['webSocketDebuggerUrl'] for t in targets if t['id'] == browser.target())
        self.socket = websocket.create_connection(url, suppress_origin=True, timeout=None)
        self.ids = itertools.count(1)
        self.credentials = {'response': 'ProvideCredentials', 'username': user, 'password': password}
        self.asked = []
        self.send('Fetch.enable', handleAuthRequests=True)
        self.thread = threading.Thread(target=self.answer, daemon=True)
        self.thread.start()

    def send(self, method, **params):
        self.socket.send(json.dumps({'id': next(self.ids), 'method': method, 'params': params}))

    def answer(self):
        while True:
            try:
                message = json.loads(self.socket.recv())
            except (websocket.WebSocketException, OSError, ValueError):
                return
            params = message.get('params', {})
            if message.get('method') == 'Fetch.requestPaused':
                self.send('Fetch.continueRequest', requestId=params['requestId'])
            elif message.get('method') == 'Fetch.authRequired':
                self.asked.append(params['request']['url'])
                self.send('Fetch.continueWithAuth', requestId=params['requestId'],
                          authChallengeResponse=self.credentials)

    def close(self):
        self.send('Fetch.disable')
        self.socket.close()
        self.thread.join(5)


class OtherSite:
    """A page of another site, on 127.0.0.1 like everything the tests talk to: the browser
    takes http://localhost:PORT/ for another site than http://127.0.0.1:N/, and
    http://127.0.0.1:PORT/ for the same site on another port."""

    def __init__(self, html):
        body = html.encode()

        class Page(BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header('Content-Type', 'text/html; charset=utf-8')
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(('127.0.0.1', 0), Page)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, host):
        return f'http://{host}:{self.port}/'

    def close(self):
        self.server.shutdown()
        self.server.server_close()
