<?php
// The file backend, all in the data folder: pager.txt and pager.txt.gz, replaced by renames
// under the exclusive lock pager.lock, so no post is lost to another and no reader sees half a
// board; entries pushed beyond the cap, and a board an import replaced, appended to a file a
// month (pager.archive-YYYY-MM, oldest first) under the same lock; the users in pager.users
// (name:hash lines) and the limits' buckets in a file a limit (pager.limits-signin,
// pager.limits-post), each replaced whole by a rename under the lock too.
//
// The folder belongs to the web server's user, and so may any link in it: nothing here goes
// through one. A name that is a link, or anything but a plain file, is refused; a file is
// written as a new one (made with O_EXCL, which never follows a link) renamed into place, or
// opened only when it is the very file looked at; and nobody but the folder's owner works here,
// so no file ever needs handing over (root only in a folder nobody else may write).

final class FileBackend implements Backend
{
    public function __construct(private string $dir, private int $cap)
    {
    }

    public function setup(): void
    {
        if (!$this->present('pager.txt')) {
            $this->locked(function () {
                if ($this->board() === '') {
                    $this->putBoard(WELCOME);
                }
            });
        }
    }

    public function add(string $line, ?string $key = null, ?Rate $rate = null): int
    {
        return $this->locked(function () use ($line, $key, $rate) {
            if ($rate !== null) {
                $now = microtime(true);
                $wait = $rate->wait($this->stateFor($this->limits($key), $key, $now), $now);
                if ($wait > 0) {
                    return $wait;
                }
                // Spent before the board is written: a failure in between costs the client a
                // post, never a second copy of one.
                $this->take($key, $rate);
            }
            $this->putEntries("$line\r\n" . $this->board());
            return 0;
        });
    }

    public function export(bool $all): iterable
    {
        $this->guarded(fn() => $this->folder());
        yield $this->guarded(fn() => $this->present('pager.txt') ? $this->board() : WELCOME);
        if ($all) {
            $months = $this->guarded(fn() => $this->named('pager.archive-'));
            rsort($months);
            foreach ($months as $month) {
                yield from $this->linesBackwards(basename($month));
            }
        }
    }

    // The board there was goes to the archive first, as if pushed out by the new one.
    public function import(string $board): void
    {
        $this->locked(function () use ($board) {
            $old = $this->board();
            if ($old !== '') {
                $this->archive($old);
            }
            $this->putEntries($board);
        });
    }

    public function users(): array
    {
        $users = [];
        foreach (explode("\n", $this->guarded(fn() => $this->read('pager.users'))) as $line) {
            $parts = explode(':', $line, 2);
            if (count($parts) === 2) {
                $users[$parts[0]] = $parts[1];
            }
        }
        return $users;
    }

    public function setUser(string $name, ?string $hash): void
    {
        $this->locked(function () use ($name, $hash) {
            $users = $this->users();
            unset($users[$name]);
            if ($hash !== null) {
                $users[$name] = $hash;
            }
            $lines = '';
            foreach ($users as $user => $userHash) {
                $lines .= "$user:$userHash\n";
            }
            // The web server's user reads it; nobody else has any business with the hashes.
            $this->putFile('pager.users', $lines, 0600);
        });
    }

    public function bucket(string $key): ?array
    {
        return $this->stateFor($this->guarded(fn() => $this->limits($key)), $key, microtime(true));
    }

    public function spend(string $key, Rate $rate): void
    {
        $this->locked(fn() => $this->take($key, $rate));
    }

    public function serve(): void
    {
        // The handles keep the boards they opened even if a post renames new ones into place, and
        // the sizes and validators come from them, never from a separate look at the path.
        try {
            $fp = self::guarded(fn() => $this->openOwn('pager.txt'));
        } catch (BoardFailure $e) {
            // A board there that cannot be read (a link put in its place, say) is no empty
            // board: a reader shown the welcome line would take it for the board replaced.
            board_log($e->getMessage());
            refuse(500, 'board unavailable');
        }
        if ($fp === null) {
            // Not set up yet: still a valid board, and one the first post replaces.
            send_board(WELCOME, false, null, null);
            return;
        }
        $stat = fstat($fp);
        $gzipped = false;
        if (accepts_gzip() && ($gz = $this->open('pager.txt.gz')) !== null) {
            $gzStat = fstat($gz);
            // Only the pair a post wrote together: after a hand edit of pager.txt the old
            // compressed copy is no longer the board.
            if ($gzStat['mtime'] === $stat['mtime'] && $gzStat['size'] > 0) {
                fclose($fp);
                $fp = $gz;
                $stat = $gzStat;
                $gzipped = true;
            } else {
                fclose($gz);
            }
        }
        $head = (string) fread($fp, 8192);
        $etag = self::etag($stat, $head, $gzipped ? '-gz' : '');
        board_headers($gzipped, $etag, $stat['mtime']);
        if (not_modified($etag, $stat['mtime'])) {
            fclose($fp);
            return;
        }
        header('Content-Length: ' . $stat['size']);
        echo $head;
        fpassthru($fp);
        fclose($fp);
    }

    private function path(string $name): string
    {
        return "$this->dir/$name";
    }

    // The folder's files whose names begin with $prefix, in order. Not glob(): it would read the
    // folder's own name as part of the pattern, and a "\" or "[" in it would match nothing.
    private function named(string $prefix): array
    {
        $paths = [];
        foreach (scandir($this->dir) ?: [] as $name) {
            if (str_starts_with($name, $prefix)) {
                $paths[] = $this->path($name);
            }
        }
        return $paths;
    }

    // The data folder itself, not a link to one (whoever may replace the folder by a link could
    // point the board at any other); and root works only in a folder nobody else may write, where
    // nobody else could have put a link.
    private function folder(): void
    {
        clearstatcache();
        if (is_link($this->dir) || !is_dir($this->dir)) {
            throw new RuntimeException(
                "$this->dir is not a folder (a link to one is not taken: give the folder itself)");
        }
        if (function_exists('posix_geteuid') && posix_geteuid() === 0) {
            $stat = stat($this->dir);
            if ($stat['uid'] !== 0 || ($stat['mode'] & 0022) !== 0) {
                $owner = (posix_getpwuid($stat['uid']) ?: [])['name'] ?? "user {$stat['uid']}";
                $writers = $stat['uid'] !== 0 ? $owner : 'others';
                throw new RuntimeException("$this->dir: PHP runs as root here, in a folder $writers may "
                    . "write: run it as the folder's owner, $owner (admin.php becomes that user by itself)");
            }
        }
    }

    // Whether the name is taken in the folder: by a file, or by a link, even one to nowhere.
    private function present(string $name): bool
    {
        clearstatcache();
        return file_exists($this->path($name)) || is_link($this->path($name));
    }

    // $name in the folder opened with $mode ('rb' or 'r+b', neither of which makes a file), or
    // null when it is not there; with $create a new empty one is made then. Never through a
    // link: a name that is one is refused, and a file opened that is not the plain file just
    // looked at (a link put in its place meanwhile would have opened another) is closed unread.
    // A post's rename in between does the same, so then the name is looked at again.
    private function openOwn(string $name, string $mode = 'rb', bool $create = false)
    {
        $this->folder();
        $path = $this->path($name);
        for ($try = 0; $try < 100; $try++) {
            if (!$this->present($name)) {
                // x: O_CREAT|O_EXCL, which fails on any name taken meanwhile, a link too.
                return $create ? fopen($path, 'x+b') : null;
            }
            $seen = lstat($path);
            self::must(($seen['mode'] & 0170000) === 0100000,
                "$path is not a plain file (a link?): not opened");
            $fp = fopen($path, $mode);
            $opened = fstat($fp);
            if ($opened['dev'] === $seen['dev'] && $opened['ino'] === $seen['ino']) {
                return $fp;
            }
            fclose($fp);
        }
        throw new RuntimeException("$path was replaced each time it was opened: not opened");
    }

    // The file opened for reading, or null when it is not there. A file that is there but
    // cannot be opened is logged and served as missing, as before a first post.
    // The compressed copy, or null when there is none to be had (the plain board serves then).
    private function open(string $name)
    {
        try {
            return self::guarded(fn() => $this->openOwn($name));
        } catch (BoardFailure $e) {
            board_log($e->getMessage());
            return null;
        }
    }

    // PHP answers a failed file call with a warning and a false; here the warning becomes the
    // exception's message, so whoever catches it logs the cause instead of a bare failure.
    private static function guarded(callable $work): mixed
    {
        set_error_handler(function (int $level, string $message): bool {
            throw new ErrorException($message, 0, $level);
        });
        try {
            return $work();
        } catch (Throwable $e) {
            throw new BoardFailure($e->getMessage(), 500, $e);
        } finally {
            restore_error_handler();
        }
    }

    // What a call that fails without a warning (a lock refused, a short write) is checked with.
    private static function must(bool $done, string $what): void
    {
        if (!$done) {
            throw new RuntimeException($what);
        }
    }

    // $work under the lock; what it returns.
    private function locked(callable $work): mixed
    {
        return $this->guarded(function () use ($work) {
            $lock = $this->openOwn('pager.lock', 'rb', true);
            self::must(flock($lock, LOCK_EX), "{$this->path('pager.lock')}: not locked");
            try {
                $this->clearLeftovers();
                return $work();
            } finally {
                flock($lock, LOCK_UN);
                fclose($lock);
            }
        });
    }

    // The file's bytes; empty when it is not there.
    private function read(string $name): string
    {
        $fp = $this->openOwn($name);
        if ($fp === null) {
            return '';
        }
        try {
            return stream_get_contents($fp);
        } finally {
            fclose($fp);
        }
    }

    private function board(): string
    {
        return $this->read('pager.txt');
    }

    // The buckets of the limit $key belongs to ("signin ...", "post ..."): each limit has a file
    // of its own, so that the check on every signed-in poll reads only the failed sign-ins.
    private function limits(string $key): array
    {
        $limits = json_decode($this->read($this->limitsFile($key)) ?: '{}', true);
        return is_array($limits) ? $limits : [];
    }

    private function limitsFile(string $key): string
    {
        return 'pager.limits-' . strtok($key, ' ');
    }

    // The buckets of $limits not full again: those that are are as good as none.
    private static function live(array $limits, float $now): array
    {
        return array_filter($limits, fn(array $state) => $state[2] > $now);
    }

    // The state that counts for $key: its bucket's, or once the limit is full the overflow's.
    private function stateFor(array $limits, string $key, float $now): ?array
    {
        $live = self::live($limits, $now);
        return $live[bucket_key($key, isset($live[$key]), count($live))] ?? null;
    }

    // A token from the bucket that counts for $key, under the lock; the buckets full again go.
    private function take(string $key, Rate $rate): void
    {
        $now = microtime(true);
        $limits = self::live($this->limits($key), $now);
        $slot = bucket_key($key, isset($limits[$key]), count($limits));
        $limits[$slot] = $rate->taken($limits[$slot] ?? null, $now);
        $this->putFile($this->limitsFile($key), json_encode($limits), 0600);
    }

    // $board as the new board: its first cap entries served, the rest archived.
    private function putEntries(string $board): void
    {
        [$kept, $beyond] = cut_at_cap($board, $this->cap);
        if ($beyond !== '') {
            $this->archive($beyond);
        }
        $this->putBoard($kept);
    }

    // Appended oldest first, so that each month's file only ever grows, before the board without
    // them is renamed into place: a failure in between leaves an entry twice, never nowhere.
    private function archive(string $entries): void
    {
        $lines = board_lines($entries);
        $bytes = implode("\r\n", array_reverse($lines)) . "\r\n";
        $month = 'pager.archive-' . gmdate('Y-m');
        $fp = $this->openOwn($month, 'r+b', true);
        try {
            fseek($fp, 0, SEEK_END);
            self::must(fwrite($fp, $bytes) === strlen($bytes), "$month: short write");
            self::must(fflush($fp), "$month: not written");
        } finally {
            fclose($fp);
        }
    }

    // An archive file's entries, newest first, read from its end in blocks.
    private function linesBackwards(string $name): Generator
    {
        $fp = $this->guarded(fn() => $this->openOwn($name));
        $position = fstat($fp)['size'];
        $rest = ''; // the start of the text after $position, up to its first line end
        while ($position > 0) {
            $length = min(1 << 16, $position);
            $position -= $length;
            $block = $this->guarded(function () use ($fp, $position, $length) {
                fseek($fp, $position);
                return fread($fp, $length);
            }) . $rest;
            $lines = explode("\r\n", $block);
            $rest = array_shift($lines);
            $lines = array_filter($lines, fn(string $line) => $line !== '');
            if ($lines !== []) {
                yield implode("\r\n", array_reverse($lines)) . "\r\n";
            }
        }
        fclose($fp);
        if ($rest !== '') {
            yield "$rest\r\n";
        }
    }

    // $bytes as the file $name, whole or not at all.
    private function putFile(string $name, string $bytes, int $mode): void
    {
        $temps = [];
        try {
            rename($this->temporary($bytes, $mode, $temps), $this->path($name));
        } finally {
            self::clear($temps);
        }
    }

    // A new file in the data folder holding $bytes, listed in $temps for the caller to clear
    // whatever happens. In the data folder: a rename from another file system is a copy that
    // readers could see half-done. Made with O_EXCL and its mode from the umask, and written
    // through the handle that made it: nothing is done to the name a link could stand for.
    private function temporary(string $bytes, int $mode, array &$temps): string
    {
        $temp = $this->path('.pager-' . bin2hex(random_bytes(8)));
        $umask = umask(0777 & ~$mode);
        try {
            $fp = fopen($temp, 'xb');
        } finally {
            umask($umask);
        }
        $temps[] = $temp;
        try {
            self::must(fwrite($fp, $bytes) === strlen($bytes), "$temp: short write");
            self::must(fflush($fp), "$temp: not written");
        } finally {
            fclose($fp);
        }
        return $temp;
    }

    private static function clear(array $temps): void
    {
        foreach ($temps as $temp) {
            if (file_exists($temp) || is_link($temp)) {
                unlink($temp);
            }
        }
    }

    // Temporary files are only made under the lock: any there now are a killed post's. One that
    // cannot be removed is never served either, so it costs the post nothing.
    private function clearLeftovers(): void
    {
        foreach ($this->named('.pager-') as $leftover) {
            try {
                unlink($leftover);
            } catch (ErrorException $e) {
                board_log($e->getMessage());
            }
        }
    }

    private function putBoard(string $board): void
    {
        $gz = gzencode($board, GZIP_LEVEL);
        $temps = [];
        try {
            $plain = $this->temporary($board, 0644, $temps);
            $packed = $this->temporary($gz, 0644, $temps);
            $mtime = $this->nextMtime(strlen($board), strlen($gz));
            touch($plain, $mtime);
            touch($packed, $mtime);
            // A reader pairs the two by their equal modification times; the compressed one goes
            // first so that a pair that matches is always a current one.
            rename($packed, $this->path('pager.txt.gz'));
            rename($plain, $this->path('pager.txt'));
        } finally {
            self::clear($temps);
        }
    }

    // nginx's validators are the modification time in whole seconds and the size (of pager.txt.gz
    // for a gzip client). Two boards of one size in one second would share them, and a client that
    // holds the first would be told the second is unchanged; a time ahead of the clock would be a
    // Last-Modified later than the answer's Date, which HTTP forbids. So a board takes the latest
    // second up to now that has had no board of its size, plain or compressed: under a flood of
    // posts, seconds that passed without one. pager.stamp keeps the sizes each second has had since
    // its floor, below which no second is taken, for the last STAMP_BOARDS boards; past those the
    // floor moves up. When every second since the floor is taken, the next one is free.
    private const STAMP_BOARDS = 2000;

    private function nextMtime(int $size, int $gzSize): int
    {
        [$floor, $seen] = $this->stamp();
        for (;;) {
            for ($second = time(); $second >= $floor; $second--) {
                if (!in_array($size, $seen[$second][0] ?? [], true)
                    && !in_array($gzSize, $seen[$second][1] ?? [], true)) {
                    break 2;
                }
            }
            usleep(1000000 - (int) (fmod(microtime(true), 1) * 1000000) + 1000);
        }
        $seen[$second][0][] = $size;
        $seen[$second][1][] = $gzSize;
        ksort($seen);
        $boards = array_sum(array_map(fn(array $sizes) => count($sizes[0]), $seen));
        while ($boards > self::STAMP_BOARDS) {
            $floor = max($floor, array_key_first($seen) + 1);
            $boards -= count(array_shift($seen)[0]);
        }
        $lines = "$floor\n";
        foreach ($seen as $at => [$plain, $packed]) {
            $lines .= "$at " . implode(',', $plain) . ' ' . implode(',', $packed) . "\n";
        }
        $this->putFile('pager.stamp', $lines, 0644);
        return $second;
    }

    // [floor, [second => [plain sizes, compressed sizes]]] from pager.stamp. A stamp that is
    // missing, unreadable or does not know the board being served (an earlier version's, a hand
    // edit) starts anew above that board's time, or at the clock if that is ahead (it was dated
    // by an earlier version), knowing that board's sizes.
    private function stamp(): array
    {
        clearstatcache();
        $current = [];
        foreach (['pager.txt', 'pager.txt.gz'] as $i => $name) {
            if (file_exists($this->path($name))) {
                $current[$i] = [filemtime($this->path($name)), filesize($this->path($name))];
            }
        }
        // A link planted there is taken for no stamp, and replaced by the next one.
        $stamp = is_link($this->path('pager.stamp')) ? '' : $this->read('pager.stamp');
        $lines = explode("\n", rtrim($stamp, "\n"));
        $floor = array_shift($lines);
        $seen = [];
        foreach ($lines as $line) {
            if (preg_match('/^(\d+) ([\d,]+) ([\d,]+)$/D', $line, $m) !== 1) {
                $seen = null;
                break;
            }
            $sizes = fn(string $list) => array_map('intval', explode(',', $list));
            $seen[(int) $m[1]] = [$sizes($m[2]), $sizes($m[3])];
        }
        $known = $seen !== null && ctype_digit($floor);
        foreach ($current as $i => [$mtime, $bytes]) {
            $known = $known && in_array($bytes, $seen[$mtime][$i] ?? [], true);
        }
        if ($known) {
            return [(int) $floor, $seen];
        }
        $last = max([0, ...array_column($current, 0)]);
        $seen = $last > 0 ? [$last => [[$current[0][1] ?? -1], [$current[1][1] ?? -1]]] : [];
        return [min(time(), $last + 1), $seen];
    }

    // A validator from the opened file: a post replaces the file (new inode, later or equal
    // modification time, and with the time rule above a new time or size) and changes its head.
    private static function etag(array $stat, string $head, string $variant): string
    {
        return '"' . substr(sha1("{$stat['ino']}-{$stat['size']}-{$stat['mtime']}-$head"), 0, 20) . $variant . '"';
    }
}
