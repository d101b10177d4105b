// The board in a browser: reads pager.txt as the desktop program does (every 30 s, and at once
// when the tab is shown again), posts through pager.php under the same name form, and marks
// and announces what arrived since the reader last looked.
'use strict';

(() => {
    const POLL_MS = 30000;
    // A server that accepts the connection and then says nothing must not hold the next poll.
    const WAIT_MS = 20000;
    // Where an identical run of old entries is looked for under the new ones.
    const OVERLAP = 64;
    const GROUP = 100;

    // The folder of the page, without any credentials the address bar held: fetch() refuses a
    // URL that carries them, and the browser sends the ones it was given by itself.
    const folder = location.origin + location.pathname.replace(/[^/]*$/, '');
    const byId = (id) => document.getElementById(id);
    const list = byId('board');
    const status = byId('status');
    const news = byId('news');
    const form = byId('post');
    const message = byId('text');
    const nameField = byId('name');
    const notifyButton = byId('notify');

    // Kept per board: one origin may serve more than one.
    const store = {
        get(key) {
            try {
                return localStorage.getItem(`brevio ${location.pathname} ${key}`);
            } catch {
                return null;
            }
        },
        set(key, value) {
            try {
                localStorage.setItem(`brevio ${location.pathname} ${key}`, value);
            } catch {
                // Storage switched off: the page works, it only forgets.
            }
        },
    };

    let lines = []; // the board shown, newest first
    let etag = null;
    let loaded = false;
    let timer = 0;
    let polling = false;
    let pollAgain = false;
    let posting = false;
    // The reader's own post is seen once the poll after it has put it on the board.
    let lookAfterPoll = false;
    let fresh = []; // the entries marked new, newest first
    let noteLines = []; // what the notification shows, newest first
    let note = null;
    // What the status line says: a failed poll, a failed post, notifications refused.
    const problems = {read: '', post: '', notify: ''};

    // ---- the board

    const span = (cls, text) => {
        const s = document.createElement('span');
        s.className = cls;
        s.textContent = text;
        return s;
    };

    // "(9:05:07) ann: text" as three parts, whose text put together is the line itself. Only
    // ever text nodes: markup in a line is shown, never read.
    const entry = (line) => {
        const row = document.createElement('div');
        row.className = 'entry';
        row.setAttribute('role', 'listitem');
        const m = /^(\([^()]{0,40}\) )?(.{1,200}?): /su.exec(line);
        if (m) {
            if (m[1])
                row.append(span('stamp', m[1].slice(0, -1)), ' ');
            row.append(span('name', `${m[2]}:`), ' ', span('text', line.slice(m[0].length)));
        } else {
            row.append(span('text', line));
        }
        return row;
    };

    const splitBoard = (body) => {
        const all = body.split(/\r?\n/);
        if (all[all.length - 1] === '')
            all.pop();
        return all;
    };

    // How many entries `next` has above what was shown: the board grows at the top and loses
    // its oldest entries at the cap. -1 when it is not the same board any more.
    const addedOnTop = (old, next) => {
        if (old.length === 0)
            return -1;
        for (let n = 0; n < next.length; n++) {
            const overlap = next.length - n;
            if (overlap > old.length)
                continue;
            const k = Math.min(overlap, OVERLAP);
            let same = next[n + overlap - 1] === old[overlap - 1];
            for (let i = 0; same && i < k; i++)
                same = next[n + i] === old[i];
            if (same)
                return n;
        }
        return -1;
    };

    const mark = (row) => {
        row.classList.add('new');
        row.prepend(span('badge', 'new'));
        return row;
    };

    // The entries in groups of GROUP, each laid out only while it is near the screen
    // (content-visibility), so a long board is on screen at once and scrolls smoothly; one such
    // element per entry would cost more checking on every frame than it saves.
    const group = () => {
        const g = document.createElement('div');
        g.className = 'group';
        return g;
    };

    const replaceBoard = (next) => {
        const seen = store.get('seen');
        const unseen = seen === null ? 0 : next.indexOf(seen);
        const all = document.createDocumentFragment();
        let g = null;
        fresh = [];
        next.forEach((line, i) => {
            if (i % GROUP === 0)
                all.append(g = group());
            const row = entry(line);
            if (i < unseen)
                fresh.push(mark(row));
            g.append(row);
        });
        list.replaceChildren(all);
        lines = next;
        if (seen === null)
            rememberSeen();
    };

    const putOnTop = (next, added) => {
        const marked = [];
        let first = list.firstElementChild;
        for (let i = added - 1; i >= 0; i--) {
            if (!first || first.childElementCount >= GROUP)
                list.prepend(first = group());
            const row = mark(entry(next[i]));
            first.prepend(row);
            marked.unshift(row);
        }
        fresh = marked.concat(fresh);
        // The oldest entries, gone past the cap.
        for (let extra = lines.length + added - next.length; extra > 0; extra--) {
            const last = list.lastElementChild;
            last.lastElementChild.remove();
            if (last.childElementCount === 0)
                last.remove();
        }
        fresh = fresh.filter((row) => row.isConnected);
        lines = next;
        announce(next.slice(0, added));
    };

    const show = (body) => {
        const next = splitBoard(body);
        const added = addedOnTop(lines, next);
        if (added < 0 || !loaded)
            replaceBoard(next);
        else if (added > 0 || next.length !== lines.length)
            putOnTop(next, added);
        loaded = true;
        performance.mark('brevio-board-shown');
    };

    // ---- seen and unseen

    const rememberSeen = () => {
        if (lines.length > 0)
            store.set('seen', lines[0]);
    };

    // The reader is looking: a key, a click, a touch or a scroll while the tab is shown.
    const looked = () => {
        if (document.hidden)
            return;
        for (const row of fresh) {
            row.classList.remove('new');
            row.querySelector('.badge')?.remove();
        }
        fresh = [];
        rememberSeen();
    };

    const announce = (added) => {
        if (added.length === 0)
            return;
        const some = added.slice(0, 5).join('\n');
        news.textContent = added.length > 5 ? `${some}\nand ${added.length - 5} more` : some;
        if (document.hidden)
            notify(added);
    };

    // ---- notifications while the tab is hidden

    const notificationsOn = () => 'Notification' in window && Notification.permission === 'granted'
        && store.get('notify') === 'on';

    // One notification, the newest lines on top, replaced by the next batch as the desktop
    // program's notification is.
    const notify = (added) => {
        if (!notificationsOn())
            return;
        noteLines = added.concat(noteLines);
        note?.close();
        note = new Notification('Brevio', {body: noteLines.join('\n'), tag: `brevio ${folder}`});
        note.addEventListener('click', (e) => {
            window.focus();
            e.target.close();
        });
    };

    const dismissNote = () => {
        noteLines = [];
        note?.close();
        note = null;
    };

    const showNotifyState = () => {
        notifyButton.setAttribute('aria-pressed', String(notificationsOn()));
    };

    // Permission is asked only here, on the reader's click, never by itself.
    const toggleNotifications = async () => {
        if (!window.isSecureContext) {
            say('notify', 'Notifications need the board over HTTPS.');
            return;
        }
        say('notify', '');
        if (notificationsOn()) {
            store.set('notify', 'off');
        } else {
            const answer = Notification.permission === 'default'
                ? await Notification.requestPermission() : Notification.permission;
            if (answer === 'granted')
                store.set('notify', 'on');
            else
                say('notify', 'Notifications are blocked for this page in the browser\'s settings.');
        }
        showNotifyState();
    };

    // ---- talking to the board

    const say = (what, text) => {
        problems[what] = text;
        status.textContent = Object.values(problems).filter((t) => t !== '').join(' ');
    };

    const within = async (url, options) => {
        const stop = new AbortController();
        const cut = setTimeout(() => stop.abort(), WAIT_MS);
        try {
            return await fetch(url, {...options, signal: stop.signal});
        } finally {
            clearTimeout(cut);
        }
    };

    const readProblem = (response) => (response.status === 401
        ? 'Not signed in: reload the page to sign in.'
        : `Server not reachable (HTTP ${response.status}).`);

    // The browser's cache asks with If-None-Match: an unchanged board is a 304, and fetch()
    // hands back the copy it kept, under the same ETag.
    const poll = async () => {
        clearTimeout(timer);
        if (polling) {
            pollAgain = true;
            return;
        }
        polling = true;
        try {
            const response = await within(`${folder}pager.txt`, {cache: 'no-cache'});
            if (!response.ok) {
                say('read', readProblem(response));
            } else {
                const tag = response.headers.get('ETag');
                if (tag !== null && tag === etag && loaded)
                    await response.body?.cancel();
                else
                    show(await response.text());
                etag = tag;
                say('read', '');
            }
        } catch {
            say('read', 'Server not reachable.');
        }
        polling = false;
        if (pollAgain) {
            pollAgain = false;
            poll();
            return;
        }
        if (lookAfterPoll) {
            lookAfterPoll = false;
            looked();
        }
        timer = setTimeout(poll, POLL_MS);
    };

    // The locale's time with the two traits the desktop program borrows from it (a leading
    // zero for hours before ten, the separator), always on the 24-hour clock, ASCII digits.
    const timeStamp = (when) => {
        const parts = new Intl.DateTimeFormat(undefined, {timeStyle: 'medium'})
            .formatToParts(new Date(2000, 0, 1, 9, 5, 7));
        const hour = parts.findIndex((p) => p.type === 'hour');
        const between = parts[hour + 1]?.type === 'literal'
            ? parts[hour + 1].value.replace(/[\s\u200e\u200f\u061c]/gu, '') : '';
        const separator = between.length === 1 ? between : ':';
        const two = (n) => String(n).padStart(2, '0');
        const h = parts[hour]?.value.length >= 2 ? two(when.getHours()) : String(when.getHours());
        return [h, two(when.getMinutes()), two(when.getSeconds())].join(separator);
    };

    const wellFormed = (s) => (s.toWellFormed ? s.toWellFormed() : s);

    const post = async () => {
        const text = message.value;
        const name = nameField.value.trim();
        message.removeAttribute('aria-invalid');
        nameField.removeAttribute('aria-invalid');
        if (text.trim() === '' || name === '') {
            const empty = name === '' ? nameField : message;
            if (text.trim() !== '') {
                empty.setAttribute('aria-invalid', 'true');
                say('post', 'Type a name to post under.');
            }
            empty.focus();
            return;
        }
        if (posting)
            return;
        posting = true;
        store.set('name', name);
        const url = `${folder}pager.php?name=${encodeURIComponent(wellFormed(`(${timeStamp(new Date())}) ${name}`))}`
            + `&text=${encodeURIComponent(wellFormed(text))}`;
        try {
            const response = await within(url, {cache: 'no-store'});
            if (response.status !== 200) {
                const why = (await response.text()).trim().slice(0, 200);
                throw new Error(`HTTP ${response.status}${why ? `: ${why}` : ''}`);
            }
            if (message.value === text)
                message.value = '';
            say('post', '');
            lookAfterPoll = true;
            poll();
        } catch (e) {
            message.setAttribute('aria-invalid', 'true');
            const why = e instanceof TypeError || e.name === 'AbortError' ? 'server not reachable' : e.message;
            say('post', `Not sent (${why}); the text is kept, press Enter to try again.`);
        }
        posting = false;
    };

    // ---- wiring

    nameField.value = store.get('name') ?? '';
    nameField.addEventListener('input', () => store.set('name', nameField.value.trim()));
    form.addEventListener('submit', (e) => {
        e.preventDefault();
        post();
    });
    if ('Notification' in window) {
        notifyButton.hidden = false;
        notifyButton.addEventListener('click', toggleNotifications);
        showNotifyState();
    }
    for (const type of ['keydown', 'pointerdown', 'wheel', 'touchstart'])
        document.addEventListener(type, looked, {passive: true});
    document.addEventListener('visibilitychange', () => {
        if (!document.hidden) {
            dismissNote();
            poll();
        }
    });
    window.addEventListener('online', poll);
    poll();
})();
