<?php
// The file backend: pager.txt and pager.txt.gz in the data folder, replaced by renames under
// the exclusive lock pager.lock, so no post is lost to another and no reader sees half a board.

final class FileBackend implements Backend
{
    public function __construct(private string $dir, private int $cap)
    {
    }

    public function setup(): void
    {
        if (!file_exists($this->path('pager.txt'))) {
            $this->update(fn(string $board) => $board === '' ? WELCOME : $board);
        }
    }

    public function add(string $line): void
    {
        $this->update(fn(string $board) => capped("$line\r\n" . $board, $this->cap));
    }

    public function export(): string
    {
        return self::guarded(function () {
            $this->folder();
            return is_file($this->path('pager.txt')) ? file_get_contents($this->path('pager.txt')) : WELCOME;
        });
    }

    public function import(string $board): void
    {
        $new = capped($board, $this->cap);
        $this->update(fn(string $old) => $new);
    }

    public function serve(): void
    {
        // The handles keep the boards they opened even if a post renames new ones into place, and
        // the sizes and validators come from them, never from a separate look at the path.
        $fp = $this->open('pager.txt');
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

    private function folder(): void
    {
        if (!is_dir($this->dir)) {
            throw new RuntimeException("$this->dir is not a folder");
        }
    }

    // The file opened for reading, or null when it is not there. A file that is there but
    // cannot be opened is logged and served as missing, as before a first post.
    private function open(string $name)
    {
        if (!file_exists($this->path($name))) {
            return null;
        }
        try {
            return self::guarded(fn() => fopen($this->path($name), 'rb'));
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

    // Runs $change (old board => new board) under the lock and puts its result in place.
    private function update(callable $change): void
    {
        self::guarded(function () use ($change) {
            $this->folder();
            $lock = fopen($this->path('pager.lock'), 'c');
            self::must(flock($lock, LOCK_EX), "{$this->path('pager.lock')}: not locked");
            try {
                $this->clearLeftovers();
                $old = is_file($this->path('pager.txt')) ? file_get_contents($this->path('pager.txt')) : '';
                $this->putBoard($change($old));
            } finally {
                flock($lock, LOCK_UN);
                fclose($lock);
            }
            $this->handOver();
        });
    }

    // Temporary files are only made under the lock: any there now are a killed post's. One that
    // cannot be removed is never served either, so it costs the post nothing.
    private function clearLeftovers(): void
    {
        foreach (glob($this->path('.pager-*')) ?: [] as $leftover) {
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
        self::must(is_writable($this->dir), "{$this->dir}: not writable");
        try {
            // tempnam() falls back to the system's temporary folder (with a notice, which fails
            // here) when the folder is not writable, and a rename from another file system is a
            // copy that readers could see half-done.
            $plainTemp = $temps[] = tempnam($this->dir, '.pager-');
            $gzTemp = $temps[] = tempnam($this->dir, '.pager-');
            self::must(dirname($plainTemp) === $this->dir && dirname($gzTemp) === $this->dir,
                "{$this->dir}: temporary files made elsewhere");
            self::must(file_put_contents($plainTemp, $board) === strlen($board), "$plainTemp: short write");
            self::must(file_put_contents($gzTemp, $gz) === strlen($gz), "$gzTemp: short write");
            $mtime = $this->nextMtime(strlen($board), strlen($gz));
            touch($plainTemp, $mtime);
            touch($gzTemp, $mtime);
            chmod($plainTemp, 0644);
            chmod($gzTemp, 0644);
            // A reader pairs the two by their equal modification times; the compressed one goes
            // first so that a pair that matches is always a current one.
            rename($gzTemp, $this->path('pager.txt.gz'));
            rename($plainTemp, $this->path('pager.txt'));
        } finally {
            foreach ($temps as $temp) {
                if ($temp !== false && file_exists($temp)) {
                    unlink($temp);
                }
            }
        }
    }

    // nginx's validators are the modification time in whole seconds and the size (of pager.txt.gz
    // for a gzip client). Two boards of one size in one second would share them, and a client that
    // holds the first would be told the second is unchanged. So a new board's time is never earlier
    // than the last one's, and moves on to the next second when this second already had a board of
    // that size, plain or compressed; pager.stamp keeps the sizes the current second has seen.
    private function nextMtime(int $size, int $gzSize): int
    {
        clearstatcache();
        $last = 0;
        foreach (['pager.txt', 'pager.txt.gz'] as $name) {
            if (file_exists($this->path($name))) {
                $last = max($last, filemtime($this->path($name)));
            }
        }
        $mtime = max(time(), $last);
        $plain = [];
        $packed = [];
        if ($mtime === $last) {
            $stamp = is_file($this->path('pager.stamp')) ? file_get_contents($this->path('pager.stamp')) : false;
            $known = is_string($stamp) && preg_match('/^(\d+) ([\d,]+) ([\d,]+)\n$/D', $stamp, $m) === 1
                && (int) $m[1] === $last;
            if ($known) {
                $plain = explode(',', $m[2]);
                $packed = explode(',', $m[3]);
            }
            if (!$known || in_array((string) $size, $plain, true) || in_array((string) $gzSize, $packed, true)) {
                $mtime++;
                $plain = [];
                $packed = [];
            }
        }
        $plain[] = $size;
        $packed[] = $gzSize;
        file_put_contents($this->path('pager.stamp'), "$mtime " . implode(',', $plain) . ' ' . implode(',', $packed) . "\n");
        return $mtime;
    }

    // Files made here by root (admin.php run with sudo) would be out of the web server's reach:
    // they go to the folder's owner.
    private function handOver(): void
    {
        if (!function_exists('posix_geteuid') || posix_geteuid() !== 0) {
            return;
        }
        $owner = fileowner($this->dir);
        $group = filegroup($this->dir);
        foreach (['pager.txt', 'pager.txt.gz', 'pager.lock', 'pager.stamp'] as $name) {
            if (file_exists($this->path($name))) {
                chown($this->path($name), $owner);
                chgrp($this->path($name), $group);
            }
        }
    }

    // A validator from the opened file: a post replaces the file (new inode, later or equal
    // modification time, and with the time rule above a new time or size) and changes its head.
    private static function etag(array $stat, string $head, string $variant): string
    {
        return '"' . substr(sha1("{$stat['ino']}-{$stat['size']}-{$stat['mtime']}-$head"), 0, 20) . $variant . '"';
    }
}
