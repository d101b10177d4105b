"""The board's page against a 10 000-entry board in headless Chromium: how long it takes to
show it, what one new entry costs, and how smoothly it scrolls. Run by scripts/bench-page,
with Debian's /usr/bin/python3 (python3-selenium).

    bench_page.py [--server NAME] [--entries N] [--runs N]

Prints a markdown table on stdout, progress on stderr."""

import argparse
import os
import statistics
import sys

sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests/browser'))
from boardpage import Board, Browser, wait_for  # noqa: E402

# Every frame's time and every long task, from before the page's own script runs.
RECORDER = """
window.benchFrames = [];
const frame = (t) => { window.benchFrames.push(t); requestAnimationFrame(frame); };
requestAnimationFrame(frame);
window.benchTasks = [];
new PerformanceObserver((list) => {
    for (const e of list.getEntries())
        window.benchTasks.push([e.startTime, e.duration]);
}).observe({type: 'long-animation-frame', buffered: true});
"""

SHOWN = "return performance.getEntriesByName('brevio-board-shown').map((m) => m.startTime)"
# The end of each response for pager.txt, in the same clock as the marks.
FETCHED = """return performance.getEntriesByType('resource')
    .filter((r) => r.name.endsWith('pager.txt')).map((r) => r.responseEnd)"""


# Ten seconds of scrolling, about 750 entries; the first of the board's 400 000 px.
SCROLL_PX = 60000


def board_lines(count):
    """The numbered entries of scripts/bench-board, newest first."""
    return [f'(12:34:56) user{i % 100:02d}: entry {i:07d} '.ljust(58, 'x') for i in range(count, 0, -1)]


def longest_frame(browser, start, end):
    """The longest animation frame that began between start and end, in ms (the browser
    reports those over 50 ms)."""
    frames = [d for t, d in browser.js('return window.benchTasks') if start <= t <= end]
    return max(frames, default=0.0)


def on_screen(browser, mark):
    """When the frame that drew what was there at `mark` was done: the second frame after it
    has begun."""
    if not wait_for(lambda: len([t for t in browser.js('return window.benchFrames') if t > mark]) >= 2, 10):
        raise RuntimeError('no frames')
    return [t for t in browser.js('return window.benchFrames') if t > mark][1]


def first_show(browser, board, count):
    """[ms from navigation to the board on screen, from the arrival of pager.txt to the
    same, longest frame meanwhile]"""
    browser.open(board.base, before=RECORDER)
    if not wait_for(lambda: browser.js(SHOWN), 60):
        raise RuntimeError('the board was not shown')
    if browser.js("return document.querySelectorAll('#board .entry').length") != count:
        raise RuntimeError('the board was shown incomplete')
    shown = on_screen(browser, browser.js(SHOWN)[0])
    fetched = browser.js(FETCHED)[0]
    return [shown, shown - fetched, longest_frame(browser, fetched - 1, shown)]


def one_more(browser, board):
    """[ms from the poll's answer to the new entry on screen, longest frame meanwhile]"""
    before = len(browser.js(SHOWN))
    board.post('(12:35:00) bench', 'one more')
    # The page polls at once when the browser says the network is back, the tab in front.
    browser.js("window.dispatchEvent(new Event('online'))")
    if not wait_for(lambda: len(browser.js(SHOWN)) > before, 20):
        raise RuntimeError('the new entry was not shown')
    shown = browser.js(SHOWN)[-1]
    fetched = browser.js(FETCHED)[-1]
    return [on_screen(browser, shown) - fetched, longest_frame(browser, fetched - 1, shown + 100)]


def scroll(browser, distance):
    """Frame intervals while a mouse wheel scrolls the board down by `distance` px at 6000 px/s:
    [median ms, p99 ms, longest ms, frames longer than two at 60 Hz, frames]"""
    start = browser.js('return window.benchFrames.length')
    browser.cdp('Input.synthesizeScrollGesture', x=640, y=500, yDistance=-distance, speed=6000,
                gestureSourceType='mouse')
    frames = browser.js('return window.benchFrames')[start:]
    gaps = sorted(b - a for a, b in zip(frames, frames[1:]))
    if browser.js('return scrollY') < distance * 0.9 or len(gaps) < 10:
        raise RuntimeError('the board did not scroll')
    return [statistics.median(gaps), gaps[int(len(gaps) * 0.99)], gaps[-1],
            sum(1 for g in gaps if g > 33.4), len(gaps)]


# From the End key to the board's last entry on screen, timed by the page's own frames.
WATCH_END = """
const start = performance.now();
const last = () => document.getElementById('board').lastElementChild.lastElementChild;
window.benchEnd = null;
const check = (t) => {
    if (last().getBoundingClientRect().bottom <= innerHeight + 1)
        window.benchEnd = t - start;
    else
        requestAnimationFrame(check);
};
requestAnimationFrame(check);
document.activeElement.blur();
return start;"""


def jump_to_end(browser):
    """[ms from the End key to the last entry on screen, longest frame meanwhile]"""
    start = browser.js(WATCH_END)
    for kind in ['keyDown', 'keyUp']:
        browser.cdp('Input.dispatchKeyEvent', type=kind, key='End', code='End',
                    windowsVirtualKeyCode=35)
    if not wait_for(lambda: browser.js('return window.benchEnd') is not None, 20):
        raise RuntimeError('the End key did not reach the end')
    took = browser.js('return window.benchEnd')
    return [took, longest_frame(browser, start, start + took)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--server', default='builtin')
    parser.add_argument('--entries', type=int, default=10000)
    parser.add_argument('--runs', type=int, default=5)
    args = parser.parse_args()

    board = Board(args.server, ['--cap', '0'])
    browser = Browser(1280, 800)
    try:
        board.set_lines(board_lines(args.entries))
        sizes = {path or 'index.html': len(board.get(path)[2]) for path in ['', 'page.js', 'page.css']}
        shows, mores, scrolls, ends = [], [], [], []
        for run in range(args.runs):
            print(f'run {run + 1} of {args.runs}', file=sys.stderr)
            shows.append(first_show(browser, board, args.entries))
            mores.append(one_more(browser, board))
            scrolls.append(scroll(browser, SCROLL_PX))
            ends.append(jump_to_end(browser))
            board.set_lines(board_lines(args.entries))
    finally:
        browser.quit()
        board.close()

    def median(rows, column):
        return statistics.median(row[column] for row in rows)

    version = browser.driver.capabilities.get('browserVersion', '?')
    n = f'{args.entries:,}'
    load = ' '.join(f'{x:.2f}' for x in os.getloadavg())
    print(f'Chromium {version}, headless, 1280 x 800; {args.server} deployment; medians of '
          f'{args.runs} runs; {os.cpu_count()} cores, load {load}')
    print()
    print('| figure | value | target | |')
    print('|---|---:|---|---|')
    total = sum(sizes.values())
    print(f"| page, script and styles, uncompressed | {total} B ({', '.join(f'{k} {v}' for k, v in sizes.items())}) "
          f"| < 30 KB | {'met' if total < 30 * 1024 else 'NOT MET'} |")
    rendered = median(shows, 0)
    print(f'| {n}-entry board, navigation to it on screen | {rendered:.0f} ms | < 1000 ms '
          f"| {'met' if rendered < 1000 else 'NOT MET'} |")
    print(f'|   from the arrival of pager.txt | {median(shows, 1):.0f} ms | | |')
    print(f'|   longest frame meanwhile | {median(shows, 2):.0f} ms | | |')
    print(f'| one new entry on top of it, poll answered to on screen | {median(mores, 0):.0f} ms | | |')
    print(f'|   longest frame meanwhile | {median(mores, 1):.0f} ms | | |')
    print(f'| scrolling {SCROLL_PX} px at 6000 px/s, frame interval median | {median(scrolls, 0):.1f} ms | | |')
    print(f'|   p99 | {median(scrolls, 1):.1f} ms | | |')
    print(f'|   longest | {median(scrolls, 2):.1f} ms | | |')
    print(f'|   frames longer than two at 60 Hz, of {median(scrolls, 4):.0f} | {median(scrolls, 3):.0f} | | |')
    print(f'| the End key, to the last entry on screen | {median(ends, 0):.0f} ms | | |')
    print(f'|   longest frame meanwhile | {median(ends, 1):.0f} ms | | |')


if __name__ == '__main__':
    main()
