"""The board's page in headless Chromium against the real board, started by scripts/board.

    /usr/bin/python3 tests/browser/tst_page.py SERVER [unittest arguments]

SERVER is a deployment of scripts/board (builtin, nginx, ...). BREVIO_AXE names axe.min.js
(scripts/test installs axe-core into the build folder), BREVIO_SCREENSHOTS the folder the
screenshots go to."""

import os
import re
import sys
import tempfile
import time
import unittest
from datetime import datetime, timedelta

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SERVER = sys.argv.pop(1) if len(sys.argv) > 1 else 'builtin'
AXE = os.environ.get('BREVIO_AXE', os.path.join(ROOT, 'build/npm/node_modules/axe-core/axe.min.js'))
SHOTS = os.environ.get('BREVIO_SCREENSHOTS', os.path.join(ROOT, 'build/screenshots'))

# What scripts/test installs; without it the suite is skipped (ctest's SKIP_RETURN_CODE).
for needed in ['/usr/bin/chromium', '/usr/bin/chromedriver', '/usr/bin/php',
               '/usr/lib/python3/dist-packages/selenium', '/usr/lib/python3/dist-packages/websocket',
               AXE]:
    if not os.path.exists(needed):
        print(f'{needed} is missing (scripts/test installs it): skipped')
        sys.exit(77)

# Nothing written into the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
from boardpage import Board, Browser, OtherSite, SignIn, wait_for  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
# A poll every 30 s, and a fetch may take its time on a loaded machine.
POLL_WAIT = 45

# The entries as the page shows them: each entry's text without its "new" badge, and its mark.
ROWS = """return [...document.querySelectorAll('#board .entry')].map((li) => [
    [...li.childNodes].filter((n) => !(n.classList && n.classList.contains('badge')))
        .map((n) => n.textContent).join(''),
    li.classList.contains('new')]);"""

# Every visible text against the background it is drawn on (the backgrounds of its ancestors
# composed from the root down), as WCAG computes contrast.
CONTRAST = """
const parse = (css) => {
    const m = /rgba?\\(([^)]*)\\)/.exec(css);
    const p = m ? m[1].split(/[\\s,/]+/).filter(Boolean).map(Number) : [0, 0, 0, 0];
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
};
const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
const luminance = (c) => {
    const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
};
const background = (el) => {
    const chain = [];
    for (let e = el; e; e = e.parentElement)
        chain.unshift(parse(getComputedStyle(e).backgroundColor));
    return chain.reduce((under, top) => over(top, under), [255, 255, 255, 1]);
};
const texts = [...document.body.querySelectorAll('*')].filter((el) => {
    const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== '');
    const box = el.getBoundingClientRect();
    return (own || (el.tagName === 'INPUT' && el.value !== '')) && box.width > 1 && box.height > 1;
});
return texts.map((el) => {
    const bg = background(el);
    const fg = over(parse(getComputedStyle(el).color), bg);
    const [hi, lo] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
    const text = el.tagName === 'INPUT' ? el.value : el.textContent;
    return [`${el.tagName.toLowerCase()}#${el.id}.${el.className} "${text.slice(0, 30)}"`,
        (hi + 0.05) / (lo + 0.05)];
});"""

# The browser's notification service as the page sees it, recording what is shown: headless
# Chromium shows none. Permission is granted when asked, as a reader would.
NOTIFICATIONS = """
window.shownNotes = [];
window.askedForNotes = 0;
window.Notification = class {
    constructor(title, options) {
        Object.assign(this, {title, body: options.body, tag: options.tag, closed: false});
        window.shownNotes.push(this);
    }
    close() { this.closed = true; }
    addEventListener() {}
    static permission = 'default';
    static requestPermission() {
        window.askedForNotes++;
        window.Notification.permission = 'granted';
        return Promise.resolve('granted');
    }
};"""

WELCOME = 'Brevio: welcome to the board. Type a line and press Enter.'
LONG_WORD = 'https://ci.example.org/brevio/builds/1.1.0/logs/' + 'a1b2c3d4e5f6' * 6


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.board = Board(SERVER)
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.board.close()

    def setUp(self):
        # A test that stopped the board leaves it running again for the next one.
        if self.board.process.poll() is not None:
            self.board.start()

    def load(self, lines, **options):
        self.board.set_lines(lines)
        self.browser.open(self.board.base, **options)
        self.assertTrue(wait_for(lambda: len(self.rows()) == len(lines), 20), self.rows())

    def rows(self):
        return self.browser.js(ROWS)

    def texts(self):
        return [text for text, _ in self.rows()]

    def status(self):
        return self.browser.js("return document.getElementById('status').textContent")

    def focused(self):
        return self.browser.js('return document.activeElement.id || document.activeElement.textContent')

    def keys(self, *keys):
        self.browser.driver.switch_to.active_element.send_keys(*keys)

    def type_name(self, name):
        field = self.browser.driver.find_element(By.ID, 'name')
        field.clear()
        field.send_keys(name)

    def wait_top(self, text, seconds=POLL_WAIT):
        return wait_for(lambda: self.rows() and self.rows()[0][0] == text, seconds)

    def check_contrast(self):
        for what, ratio in self.browser.js(CONTRAST):
            self.assertGreaterEqual(ratio, 4.5, what)

    def check_axe(self):
        with open(AXE, encoding='utf-8') as f:
            self.browser.js(f.read())
        violations = self.browser.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            axe.run(document, {resultTypes: ['violations']}).then(
                (r) => done(r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(' ')}`)),
                (e) => done([`axe failed: ${e}`]));""")
        self.assertEqual(violations, [])

    # ---- reading

    def test_shows_the_board_newest_first_without_console_errors(self):
        lines = ['(9:05:07) ann: third', '(19:04:00) bob: second: with a colon', WELCOME,
                 'a line without a name']
        self.load(lines)
        self.assertEqual(self.texts(), lines)
        self.assertEqual(self.browser.driver.title, 'Brevio')
        parts = self.browser.js("""return [...document.querySelector('#board .entry').children]
            .map((s) => [s.className, s.textContent]);""")
        self.assertEqual(parts, [['stamp', '(9:05:07)'], ['name', 'ann:'], ['text', 'third']])
        self.assertEqual(self.browser.errors(), [])

    def test_page_is_served_with_its_headers(self):
        for path, kind in [('', 'text/html'), ('page.js', 'text/javascript'), ('page.css', 'text/css')]:
            with self.subTest(path=path):
                status, headers, _ = self.board.get(path)
                self.assertEqual(status, 200)
                self.assertEqual(headers.get('Content-Type', '').split(';')[0], kind)
                self.assertEqual(headers.get('X-Content-Type-Options'), 'nosniff')
                policy = headers.get('Content-Security-Policy', '')
                self.assertIn("script-src 'self'", policy)
                self.assertIn("style-src 'self'", policy)
                self.assertIn("default-src 'none'", policy)
                self.assertNotIn('unsafe', policy)

    def test_page_with_its_script_and_styles_is_under_30_kb(self):
        total = sum(len(self.board.get(path)[2]) for path in ['', 'page.js', 'page.css'])
        print(f'page, script and styles: {total} bytes', file=sys.stderr)
        self.assertLess(total, 30 * 1024)

    def test_polls_are_conditional_and_showing_the_tab_fetches_at_once(self):
        self.load(['(9:00:00) ann: unchanged'])
        self.assertEqual(self.browser.answers('pager.txt', 'content-encoding'), [(200, 'gzip')])
        self.browser.hide()
        time.sleep(0.5)
        self.browser.show()
        self.assertTrue(wait_for(lambda: self.browser.answers('pager.txt') == [200, 304], 5),
                        self.browser.answers('pager.txt'))
        asked = self.browser.requests('pager.txt')[-1]
        self.assertIn('if-none-match', asked)
        self.assertIn('gzip', asked.get('accept-encoding', ''))
        self.assertEqual(self.texts(), ['(9:00:00) ann: unchanged'])

    def test_another_clients_post_appears_marked_new_until_the_reader_looks(self):
        self.load(['(9:00:00) ann: first'])
        self.browser.js('window.sameDocument = true')
        self.assertEqual(self.board.post('(9:01:00) bob', 'from a plain GET'), 200)
        top = '(9:01:00) bob: from a plain GET'
        self.assertTrue(self.wait_top(top), self.rows())
        self.assertEqual(self.rows(), [[top, True], ['(9:00:00) ann: first', False]])
        self.assertTrue(self.browser.js('return window.sameDocument'), 'the page was reloaded')
        self.assertIn(top, self.browser.js("return document.getElementById('news').textContent"))
        # A key is the reader looking: the mark goes, and stays gone on the next visit.
        self.keys(Keys.SHIFT)
        self.assertTrue(wait_for(lambda: not self.rows()[0][1], 5))
        self.browser.driver.refresh()
        self.assertTrue(wait_for(lambda: len(self.rows()) == 2, 20))
        self.assertEqual(self.rows()[0], [top, False])
        # What arrives while the page is closed is new on the next visit.
        self.browser.driver.get('about:blank')
        self.board.post('(9:02:00) carol', 'while away')
        self.browser.driver.get(self.board.base)
        self.assertTrue(wait_for(lambda: len(self.rows()) == 3, 20))
        self.assertEqual([mark for _, mark in self.rows()], [True, False, False])

    def test_markup_in_an_entry_is_shown_as_text(self):
        payloads = ['<script>window.ran = "script"</script>',
                    '<img src=x onerror="window.ran = \'img\'">',
                    '&amp; &lt;b&gt;',
                    '<b>bold</b> <a href="https://example.org/">link</a>']
        lines = [f'(9:00:0{i}) eve: {p}' for i, p in enumerate(payloads)]
        self.load(lines[1:] + ['(8:00:00) <i>mallory</i>: <u>name</u>'])
        # One more arrives by a poll: the path that puts entries on top.
        self.board.post('(9:00:00) eve', payloads[0])
        self.browser.hide()
        self.browser.show()
        self.assertTrue(self.wait_top(lines[0], 10), self.rows())
        shown = self.texts()
        for line in lines + ['(8:00:00) <i>mallory</i>: <u>name</u>']:
            with self.subTest(line=line):
                self.assertIn(line, shown)
        self.assertEqual(self.browser.js("return document.querySelectorAll("
                                         "'#board :not(.group):not(.entry):not(span)').length"), 0)
        self.assertIsNone(self.browser.js('return window.ran'))
        self.assertEqual(self.browser.errors(), [])

    # ---- posting

    def test_post_from_the_page_by_keyboard_only(self):
        self.load([WELCOME])
        # The message field has the focus; Tab goes on to "send text", then to the name.
        self.assertEqual(self.focused(), 'text')
        self.keys('hello from the page')
        self.keys(Keys.TAB)
        self.assertEqual(self.focused(), 'send text')
        self.keys(Keys.TAB)
        self.assertEqual(self.focused(), 'name')
        self.keys('ann')
        self.keys(Keys.SHIFT, Keys.TAB)
        self.keys(Keys.SHIFT, Keys.TAB)
        self.assertEqual(self.focused(), 'text')
        before = datetime.now()
        self.keys(Keys.ENTER)
        form = r'^\((\d{1,2}):(\d\d):(\d\d)\) ann: hello from the page$'
        self.assertTrue(wait_for(lambda: re.match(form, self.rows()[0][0]), 10), self.rows())
        # On top once, not marked (the reader wrote it), the field empty, and in pager.txt
        # with the desktop program's name form and the time of the post.
        self.assertEqual(len([t for t in self.texts() if 'hello from the page' in t]), 1)
        self.assertFalse(self.rows()[0][1])
        self.assertEqual(self.browser.js("return document.getElementById('text').value"), '')
        stored = self.board.lines()
        self.assertRegex(stored[0], form)
        self.assertEqual(stored[0], self.rows()[0][0])
        h, m, s = map(int, re.match(form, stored[0]).groups())
        posted = before.replace(hour=h, minute=m, second=s, microsecond=0)
        self.assertLess(abs(posted - before), timedelta(seconds=30))
        # From the board's own origin, as the cross-site check wants it.
        sent = self.browser.requests('pager.php')[-1]
        self.assertEqual(sent.get('sec-fetch-site'), 'same-origin')
        # The button posts too, and the name is remembered on the next visit.
        self.keys('and the button')
        self.browser.driver.find_element(By.CSS_SELECTOR, 'button[type=submit]').click()
        self.assertTrue(wait_for(lambda: self.rows()[0][0].endswith('ann: and the button'), 10))
        self.browser.driver.refresh()
        self.assertTrue(wait_for(lambda: self.browser.js(
            "return document.getElementById('name').value") == 'ann', 10))
        self.assertEqual(self.browser.errors(), [])

    def test_time_stamp_follows_the_locale_on_the_24_hour_clock(self):
        # The locale's separator and whether it writes hours before ten with a zero, digits
        # and the 24-hour clock always the same: as the desktop program takes them from Qt.
        for locale, separator, zero in [('en-US', ':', False), ('en-GB', ':', True),
                                        ('fi-FI', '.', False), ('da-DK', '.', True),
                                        ('ar-EG', ':', False)]:
            with self.subTest(locale=locale):
                self.browser.cdp('Emulation.setLocaleOverride', locale=locale)
                try:
                    self.load([WELCOME])
                    self.type_name('ann')
                    before = datetime.now()
                    self.browser.driver.find_element(By.ID, 'text').send_keys('local time', Keys.ENTER)
                    self.assertTrue(wait_for(lambda: len(self.board.lines()) == 2, 10))
                finally:
                    self.browser.cdp('Emulation.setLocaleOverride')
                stored = self.board.lines()[0]
                expected = set()
                for later in range(0, 4):
                    t = before + timedelta(seconds=later)
                    hour = f'{t.hour:02d}' if zero else str(t.hour)
                    expected.add(f'({hour}{separator}{t.minute:02d}{separator}{t.second:02d}) ann: local time')
                self.assertIn(stored, expected)

    def test_empty_message_or_name_sends_nothing(self):
        for name, text in [('', 'a message'), ('ann', ''), ('ann', '   '), ('  ', 'a message')]:
            with self.subTest(name=name, text=text):
                self.load([WELCOME])
                self.type_name(name)
                self.browser.driver.find_element(By.ID, 'text').send_keys(text, Keys.ENTER)
                time.sleep(1)
                self.assertEqual(self.browser.requests('pager.php'), [])
                self.assertEqual(self.board.lines(), [WELCOME])

    def test_server_goes_away_and_comes_back(self):
        lines = [f'(9:00:00) ann: {LONG_WORD}', WELCOME]
        self.load(lines)
        self.type_name('ann')
        self.board.stop()
        self.assertTrue(wait_for(lambda: 'Server not reachable' in self.status(), POLL_WAIT), self.status())
        self.assertEqual(self.texts(), lines)
        # A post meanwhile fails and keeps its text.
        field = self.browser.driver.find_element(By.ID, 'text')
        field.send_keys('typed while it was away', Keys.ENTER)
        self.assertTrue(wait_for(lambda: 'Not sent' in self.status(), 30), self.status())
        self.assertEqual(field.get_attribute('value'), 'typed while it was away')
        for scheme in ['light', 'dark']:
            with self.subTest(scheme=scheme):
                self.browser.scheme(scheme)
                self.check_contrast()
                self.browser.screenshot(os.path.join(SHOTS, f'page-{SERVER}-away-{scheme}.png'))
        self.browser.scheme('light')
        # It comes back: the next poll finds it, with nobody touching the page.
        self.board.start()
        self.assertTrue(wait_for(lambda: 'Server not reachable' not in self.status(), POLL_WAIT),
                        self.status())
        self.assertEqual(self.texts(), lines)
        field.send_keys(Keys.ENTER)
        self.assertTrue(wait_for(lambda: self.rows()[0][0].endswith('ann: typed while it was away'), 10))
        self.assertEqual(self.status(), '')

    # ---- notifications

    def test_notifications_while_hidden_newest_on_top(self):
        self.load([WELCOME], before=NOTIFICATIONS)
        self.assertEqual(self.browser.js('return window.askedForNotes'), 0, 'asked at load')
        button = self.browser.driver.find_element(By.ID, 'notify')
        self.assertEqual(button.get_attribute('aria-pressed'), 'false')
        button.click()
        self.assertTrue(wait_for(lambda: button.get_attribute('aria-pressed') == 'true', 5))
        self.assertEqual(self.browser.js('return window.askedForNotes'), 1)
        self.browser.hide()
        self.board.post('(9:01:00) bob', 'one')
        self.board.post('(9:02:00) carol', 'two')
        notes = 'return window.shownNotes.map((n) => [n.title, n.body, n.closed])'
        self.assertTrue(wait_for(lambda: any(not closed for _, _, closed in self.browser.js(notes)),
                                 POLL_WAIT))
        shown = self.browser.js(notes)
        self.assertEqual([note for note in shown if not note[2]],
                         [['Brevio', '(9:02:00) carol: two\n(9:01:00) bob: one', False]])
        self.browser.show()
        self.assertTrue(wait_for(lambda: all(closed for _, _, closed in self.browser.js(notes)), 5))
        # None while the tab is shown.
        count = len(self.browser.js(notes))
        self.board.post('(9:03:00) dave', 'three')
        self.assertTrue(self.wait_top('(9:03:00) dave: three'))
        self.assertEqual(len(self.browser.js(notes)), count)

    # ---- for people

    def test_looks_in_both_schemes_and_at_both_widths(self):
        earlier = ['(9:12:40) ann: Standup moved to 10:30, same room.',
                   '(9:10:02) bob: Build 1.1.0 is on the test machines.', WELCOME]
        later = ['(9:31:15) carol: Lunch at the usual place?',
                 f'(9:27:51) bob: The logs are at {LONG_WORD}',
                 '(9:20:33) dave: <b>Markup</b> stays text & so does &amp;.']
        for scheme in ['light', 'dark']:
            with self.subTest(scheme=scheme):
                # Seen once; what came after is marked on the next visit.
                self.load(earlier, scheme=scheme, width=1280)
                self.type_name('ann')
                self.board.set_lines(later + earlier)
                self.browser.driver.refresh()
                self.assertTrue(wait_for(lambda: len(self.rows()) == 6, 20))
                self.assertEqual([m for _, m in self.rows()], [True] * 3 + [False] * 3)
                for width, height in [(1280, 800), (360, 740)]:
                    self.browser.viewport(width, height)
                    time.sleep(0.3)
                    self.browser.screenshot(os.path.join(SHOTS, f'page-{SERVER}-{scheme}-{width}.png'))
                    self.assertLessEqual(self.browser.js(
                        'return document.documentElement.scrollWidth - window.innerWidth'), 0)
                    self.check_contrast()
                    self.check_axe()
                # A post the server refuses (longer than it takes) says so, in its colour.
                self.browser.driver.find_element(By.ID, 'text').send_keys('x' * 1001, Keys.ENTER)
                self.assertTrue(wait_for(lambda: 'Not sent' in self.status(), 10), self.status())
                self.assertLessEqual(self.browser.js(
                    'return document.documentElement.scrollWidth - window.innerWidth'), 0)
                self.check_contrast()
                self.check_axe()
                # Wide screens keep lines to a readable length.
                self.browser.viewport(1920, 1080)
                self.assertLessEqual(self.browser.js(
                    "return document.querySelector('#board .entry').getBoundingClientRect().width"), 800)


class UsersTest(unittest.TestCase):
    """A board closed to visitors, with users: the browser's own sign-in is all the page needs,
    and another site cannot post with the credentials the browser holds."""

    @classmethod
    def setUpClass(cls):
        cls.users = tempfile.NamedTemporaryFile('w', suffix='.users', delete=False)
        cls.users.write('ann:ann-password\nbob:bob-password\n')
        cls.users.close()
        cls.board = Board(SERVER, ['--users', cls.users.name, '--access', 'none'])

    @classmethod
    def tearDownClass(cls):
        cls.board.close()
        os.unlink(cls.users.name)

    def setUp(self):
        # A browser of its own for each test: nothing clears the credentials one was given.
        self.browser = Browser()
        self.addCleanup(self.browser.quit)

    def rows(self):
        return [text for text, _ in self.browser.js(ROWS)]

    def sign_in_and_open(self, lines):
        """The page opened by ann, who answers the browser's sign-in prompt."""
        self.board.set_lines(lines)
        sign_in = SignIn(self.browser, 'ann', 'ann-password')
        self.addCleanup(sign_in.close)
        self.browser.open(self.board.base)
        self.assertTrue(wait_for(lambda: self.rows() == lines, 20), self.rows())
        return sign_in

    def post_as(self, name, text):
        field = self.browser.driver.find_element(By.ID, 'name')
        field.clear()
        field.send_keys(name)
        self.browser.driver.find_element(By.ID, 'text').send_keys(text, Keys.ENTER)

    def test_signed_in_reader_reads_and_posts_under_own_name(self):
        sign_in = self.sign_in_and_open([WELCOME])
        self.assertTrue(any(url.endswith('pager.txt') for url in sign_in.asked), sign_in.asked)
        self.post_as('ann', 'signed in')
        self.assertTrue(wait_for(lambda: self.rows()[0].endswith(') ann: signed in'), 10), self.rows())
        self.assertRegex(self.board.lines()[0], r'^\(\d{1,2}:\d\d:\d\d\) ann: signed in$')
        # Another user's name is refused, and the page says so and keeps the text.
        self.post_as('bob', 'not me')
        status = "return document.getElementById('status').textContent"
        self.assertTrue(wait_for(lambda: 'HTTP 403' in self.browser.js(status), 10),
                        self.browser.js(status))
        self.assertEqual(self.browser.js("return document.getElementById('text').value"), 'not me')
        self.assertEqual(len(self.board.lines()), 2)
        # The browser logs the refused post's answer, and nothing else went wrong.
        self.assertEqual([e['message'] for e in self.browser.errors() if 'bob&text=not' not in e['message']], [])

    def test_post_from_another_site_is_refused(self):
        lines = [WELCOME]
        self.sign_in_and_open(lines)
        post = f'{self.board.base}pager.php?name=%289%3A00%3A00%29%20ann&text=from%20elsewhere'
        site = OtherSite(f'<!DOCTYPE html><title>elsewhere</title><img src="{post}" alt="">')
        self.addCleanup(site.close)
        # localhost is another site to the browser; 127.0.0.1 on another port the same site.
        for host, kind in [('localhost', 'cross-site'), ('127.0.0.1', 'same-site')]:
            with self.subTest(host=host):
                self.browser.drain()
                self.browser.network = []
                self.browser.driver.get(site.url(host))
                self.assertTrue(wait_for(lambda: self.browser.answers('pager.php'), 10))
                self.assertEqual(self.browser.answers('pager.php'), [403])
                self.assertEqual(self.browser.requests('pager.php')[0].get('sec-fetch-site'), kind)
                self.assertEqual(self.board.lines(), lines)


if __name__ == '__main__':
    unittest.main(verbosity=2)
