<?php
// What the post script, the reader, the router and admin.php share: the settings, the two ways
// of keeping the board (files in a data folder, or one PostgreSQL table) and how it is served.
//
// The board is one entry per line, newest first, CR LF line ends, UTF-8.

const WELCOME = "Brevio: welcome to the board. Type a line and press Enter.\r\n";
// Level 1 already brings a board to about a tenth of its size; higher levels cost a post two or
// three times as much for a few per cent less.
const GZIP_LEVEL = 1;

// A setting reaches PHP from the web server (nginx's fastcgi_param, Apache's SetEnv: both land
// in $_SERVER) or from the environment (php-fpm's env[], PHP's built-in server, the command line).
function board_setting(string $name): ?string
{
    $value = $_SERVER[$name] ?? getenv($name);
    return (is_string($value) && $value !== '') ? $value : null;
}

// The folder the file backend keeps the board in. Without a setting it is the scripts' own
// folder, as in deployments made before the setting existed.
function board_dir(): string
{
    $dir = board_setting('BREVIO_BOARD_DIR');
    return $dir !== null ? rtrim($dir, '/') : __DIR__;
}

// A PDO data source name (pgsql:host=...;dbname=...) selects the PostgreSQL backend.
function board_dsn(): ?string
{
    return board_setting('BREVIO_BOARD_DSN');
}

// How many entries the board keeps; 0 keeps them all. Posting rewrites the file backend's
// board, so the cap is what keeps a post's cost from growing with the board's age.
function board_cap(): int
{
    $cap = board_setting('BREVIO_BOARD_CAP');
    return ($cap !== null && ctype_digit($cap)) ? (int) $cap : 10000;
}

// Keeps at most $cap entries of $board (0: all).
function capped(string $board, int $cap): string
{
    if ($cap <= 0) {
        return $board;
    }
    $end = 0;
    for ($i = 0; $i < $cap; $i++) {
        $next = strpos($board, "\n", $end);
        if ($next === false) {
            return $board;
        }
        $end = $next + 1;
    }
    return substr($board, 0, $end);
}

// ---------------------------------------------------------------------------------------------
// The file backend: pager.txt and pager.txt.gz in the data folder, replaced by renames under
// the exclusive lock pager.lock, so no post is lost to another and no reader sees half a board.

// Runs $change (old board => new board) under the lock and puts its result in place. False when
// the board could not be locked or written.
function file_update(string $dir, callable $change): bool
{
    $lock = @fopen("$dir/pager.lock", 'c');
    if ($lock === false || !flock($lock, LOCK_EX)) {
        return false;
    }
    // Temporary files are only made under the lock: any there now are a killed post's.
    foreach (glob("$dir/.pager-*") ?: [] as $leftover) {
        @unlink($leftover);
    }
    $old = @file_get_contents("$dir/pager.txt");
    $ok = file_put_board($dir, $change($old === false ? '' : $old));
    flock($lock, LOCK_UN);
    fclose($lock);
    return $ok;
}

function file_put_board(string $dir, string $board): bool
{
    $gz = gzencode($board, GZIP_LEVEL);
    // tempnam() falls back to the system's temporary folder when $dir is not writable, and a
    // rename from another file system is a copy that readers could see half-done.
    $plainTemp = @tempnam($dir, '.pager-');
    $gzTemp = @tempnam($dir, '.pager-');
    $ok = $plainTemp !== false && $gzTemp !== false
        && dirname($plainTemp) === $dir && dirname($gzTemp) === $dir
        && file_put_contents($plainTemp, $board) === strlen($board)
        && file_put_contents($gzTemp, $gz) === strlen($gz);
    if ($ok) {
        $mtime = next_board_mtime($dir, strlen($board), strlen($gz));
        $ok = touch($plainTemp, $mtime) && touch($gzTemp, $mtime)
            && chmod($plainTemp, 0644) && chmod($gzTemp, 0644)
            // A reader pairs the two by their equal modification times; the compressed one goes
            // first so that a pair that matches is always a current one.
            && rename($gzTemp, "$dir/pager.txt.gz") && rename($plainTemp, "$dir/pager.txt");
    }
    foreach ([$plainTemp, $gzTemp] as $temp) {
        if ($temp !== false && file_exists($temp)) {
            @unlink($temp);
        }
    }
    return $ok;
}

// nginx's validators are the modification time in whole seconds and the size (of pager.txt.gz
// for a gzip client). Two boards of one size in one second would share them, and a client that
// holds the first would be told the second is unchanged. So a new board's time is never earlier
// than the last one's, and moves on to the next second when this second already had a board of
// that size, plain or compressed; pager.stamp keeps the sizes the current second has seen.
function next_board_mtime(string $dir, int $size, int $gzSize): int
{
    clearstatcache();
    $last = max((int) @filemtime("$dir/pager.txt"), (int) @filemtime("$dir/pager.txt.gz"));
    $mtime = max(time(), $last);
    $plain = [];
    $packed = [];
    if ($mtime === $last) {
        $stamp = @file_get_contents("$dir/pager.stamp");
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
    file_put_contents("$dir/pager.stamp", "$mtime " . implode(',', $plain) . ' ' . implode(',', $packed) . "\n");
    return $mtime;
}

function file_add_entry(string $dir, string $entry, int $cap): bool
{
    return file_update($dir, fn(string $board) => capped($entry . $board, $cap));
}

// A validator from the opened file: a post replaces the file (new inode, later or equal
// modification time, and with the time rule above a new time or size) and changes its head.
function file_etag(array $stat, string $head, string $variant): string
{
    return '"' . substr(sha1("{$stat['ino']}-{$stat['size']}-{$stat['mtime']}-$head"), 0, 20) . $variant . '"';
}

function serve_file_board(string $dir): void
{
    // The handles keep the boards they opened even if a post renames new ones into place, and
    // the sizes and validators come from them, never from a separate look at the path.
    $fp = @fopen("$dir/pager.txt", 'rb');
    if ($fp === false) {
        // Not set up yet: still a valid board, and one the first post replaces.
        send_board(WELCOME, false, null, null);
        return;
    }
    $stat = fstat($fp);
    $gzipped = false;
    if (accepts_gzip() && ($gz = @fopen("$dir/pager.txt.gz", 'rb')) !== false) {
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
    $etag = file_etag($stat, $head, $gzipped ? '-gz' : '');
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

// ---------------------------------------------------------------------------------------------
// The PostgreSQL backend: one row per entry, the id increasing with every post.

const PG_TABLE = 'brevio_entries';

function pg_board(): PDO
{
    static $db = null;
    if ($db === null) {
        // Persistent: a poll costs one indexed look-up on a connection the worker keeps.
        $db = new PDO(board_dsn(), null, null,
            [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION, PDO::ATTR_PERSISTENT => true]);
    }
    return $db;
}

function pg_setup(PDO $db): void
{
    $db->exec('CREATE TABLE IF NOT EXISTS ' . PG_TABLE . ' (
        id bigserial PRIMARY KEY,
        posted timestamptz NOT NULL DEFAULT clock_timestamp(),
        line text NOT NULL)');
    pg_transaction($db, function () use ($db) {
        if ($db->query('SELECT 1 FROM ' . PG_TABLE . ' LIMIT 1')->fetch() === false) {
            $db->prepare('INSERT INTO ' . PG_TABLE . ' (line) VALUES (?)')->execute([rtrim(WELCOME, "\r\n")]);
        }
    });
}

// Posts take turns: an id is drawn and committed before the next post draws one, so a reader
// that has seen id N has seen every entry up to N, and the newest id names the whole board.
// Readers are not blocked.
function pg_lock(PDO $db): void
{
    $db->exec('LOCK TABLE ' . PG_TABLE . ' IN SHARE ROW EXCLUSIVE MODE');
}

function pg_drop_beyond(PDO $db, int $cap): void
{
    if ($cap > 0) {
        $db->exec('DELETE FROM ' . PG_TABLE . ' WHERE id < (SELECT id FROM ' . PG_TABLE
            . " ORDER BY id DESC OFFSET " . ($cap - 1) . " LIMIT 1)");
    }
}

// One transaction: the entry in, the entries beyond the cap out.
function pg_add_entry(PDO $db, string $line, int $cap): void
{
    pg_transaction($db, function () use ($db, $line, $cap) {
        $db->prepare('INSERT INTO ' . PG_TABLE . ' (line) VALUES (?)')->execute([$line]);
        pg_drop_beyond($db, $cap);
    });
}

// Replaces the whole board (newest entry first) in one transaction.
function pg_replace(PDO $db, string $board, int $cap): void
{
    pg_transaction($db, function () use ($db, $board, $cap) {
        $db->exec('DELETE FROM ' . PG_TABLE);
        $insert = $db->prepare('INSERT INTO ' . PG_TABLE . ' (line) VALUES (?)');
        foreach (array_reverse(board_lines($board)) as $line) {
            $insert->execute([$line]);
        }
        pg_drop_beyond($db, $cap);
    });
}

// $work under the posts' lock, committed whole or not at all; the persistent connection goes
// back to the worker with no transaction left open.
function pg_transaction(PDO $db, callable $work): void
{
    $db->beginTransaction();
    try {
        pg_lock($db);
        $work();
        $db->commit();
    } catch (Throwable $e) {
        if ($db->inTransaction()) {
            $db->rollBack();
        }
        throw $e;
    }
}

function board_lines(string $board): array
{
    return $board === '' ? [] : explode("\r\n", rtrim($board, "\r\n"));
}

// [newest id, its time in whole seconds]; [0, 0] for an empty table.
function pg_newest(PDO $db): array
{
    $row = $db->query('SELECT id, floor(extract(epoch FROM posted))::bigint FROM ' . PG_TABLE
        . ' ORDER BY id DESC LIMIT 1')->fetch(PDO::FETCH_NUM);
    return $row === false ? [0, 0] : [(int) $row[0], (int) $row[1]];
}

// The board from one snapshot: [newest id, its time, text].
function pg_render(PDO $db, int $cap): array
{
    $rows = $db->query('SELECT id, floor(extract(epoch FROM posted))::bigint, line FROM ' . PG_TABLE
        . ' ORDER BY id DESC' . ($cap > 0 ? " LIMIT $cap" : ''))->fetchAll(PDO::FETCH_NUM);
    if ($rows === []) {
        return [0, 0, WELCOME];
    }
    return [(int) $rows[0][0], (int) $rows[0][1], implode("\r\n", array_column($rows, 2)) . "\r\n"];
}

// The same on every node: the newest id names the board, the cap how much of it is shown.
function pg_etag(int $id, int $cap, bool $gzipped): string
{
    return "\"b$id-c$cap" . ($gzipped ? '-gz' : '') . '"';
}

// A render costs a query of the whole board and its compression: each node keeps the last one
// in APCu, keyed on the newest id, so it renders once per change whatever the number of clients.
// While one worker renders a new board the others wait for it instead of rendering it too.
function pg_cached_render(PDO $db, int $cap, int $newest): array
{
    $cache = function_exists('apcu_enabled') && apcu_enabled();
    if (!$cache) {
        [$id, $time, $text] = pg_render($db, $cap);
        return [$id, $time, $text, gzencode($text, GZIP_LEVEL)];
    }
    $key = 'brevio-board:' . sha1(board_dsn() . "|$cap");
    $deadline = microtime(true) + 2.0;
    for (;;) {
        $copy = apcu_fetch($key);
        if (is_array($copy) && $copy[0] >= $newest) {
            return $copy;
        }
        if (apcu_add("$key:rendering", 1, 5) || microtime(true) > $deadline) {
            break;
        }
        usleep(2000);
    }
    try {
        [$id, $time, $text] = pg_render($db, $cap);
        $copy = [$id, $time, $text, gzencode($text, GZIP_LEVEL)];
        apcu_store($key, $copy);
    } finally {
        apcu_delete("$key:rendering");
    }
    return $copy;
}

function serve_pg_board(): void
{
    $cap = board_cap();
    $gzip = accepts_gzip();
    try {
        $db = pg_board();
        [$newest, $time] = pg_newest($db);
        // An unchanged board costs one indexed look-up and no render.
        $etag = pg_etag($newest, $cap, $gzip);
        if (etag_listed($etag)) {
            board_headers($gzip, $etag, $newest > 0 ? $time : null);
            http_response_code(304);
            return;
        }
        [$id, $time, $text, $gz] = pg_cached_render($db, $cap, $newest);
    } catch (PDOException $e) {
        http_response_code(503);
        header('Content-Type: text/plain; charset=utf-8');
        header('Cache-Control: no-store');
        error_log('brevio board: ' . $e->getMessage());
        echo "board unavailable\r\n";
        return;
    }
    send_board($gzip ? $gz : $text, $gzip, pg_etag($id, $cap, $gzip), $id > 0 ? $time : null);
}

// ---------------------------------------------------------------------------------------------
// Serving the board.

function serve_board(): void
{
    if (board_dsn() !== null) {
        serve_pg_board();
    } else {
        serve_file_board(board_dir());
    }
}

// Whether the client takes a gzip body: "gzip" (or "*" when gzip is not named) with a
// quality above 0.
function accepts_gzip(): bool
{
    $named = null;
    $any = null;
    foreach (explode(',', $_SERVER['HTTP_ACCEPT_ENCODING'] ?? '') as $part) {
        $bits = explode(';', $part);
        $coding = strtolower(trim($bits[0]));
        $q = 1.0;
        foreach (array_slice($bits, 1) as $param) {
            if (preg_match('/^\s*q\s*=\s*([0-9.]+)\s*$/i', $param, $m) === 1) {
                $q = (float) $m[1];
            }
        }
        if ($coding === 'gzip' || $coding === 'x-gzip') {
            $named = $q > 0;
        } elseif ($coding === '*') {
            $any = $q > 0;
        }
    }
    return $named ?? $any ?? false;
}

// Caches may keep the board but must ask every time whether it is still current.
function board_headers(bool $gzipped, ?string $etag, ?int $mtime): void
{
    header('Content-Type: text/plain; charset=utf-8');
    header('Cache-Control: no-cache');
    header('Vary: Accept-Encoding');
    if ($gzipped) {
        header('Content-Encoding: gzip');
    }
    if ($etag !== null) {
        header("ETag: $etag");
    }
    if ($mtime !== null) {
        header('Last-Modified: ' . gmdate('D, d M Y H:i:s', $mtime) . ' GMT');
    }
}

// Whether If-None-Match names $etag. Apache's mod_deflate, where it compresses an answer
// itself, hands out the validator with "-gzip" added and sends it back unchanged.
function etag_listed(string $etag): bool
{
    $asked = $_SERVER['HTTP_IF_NONE_MATCH'] ?? null;
    if ($asked === null) {
        return false;
    }
    foreach (explode(',', $asked) as $tag) {
        $tag = preg_replace('/^W\//', '', trim($tag));
        if ($tag === $etag || $tag === '*' || preg_replace('/-gzip"$/', '"', $tag) === $etag) {
            return true;
        }
    }
    return false;
}

// Answers 304 (headers already sent) when the client's copy is current: If-None-Match when it
// is given, otherwise an If-Modified-Since equal to the board's time.
function not_modified(string $etag, int $mtime): bool
{
    if (isset($_SERVER['HTTP_IF_NONE_MATCH'])) {
        $same = etag_listed($etag);
    } else {
        $since = $_SERVER['HTTP_IF_MODIFIED_SINCE'] ?? null;
        $same = $since !== null && strtotime($since) === $mtime;
    }
    if ($same) {
        http_response_code(304);
    }
    return $same;
}

function send_board(string $bytes, bool $gzipped, ?string $etag, ?int $mtime): void
{
    board_headers($gzipped, $etag, $mtime);
    if ($etag !== null && $mtime !== null && not_modified($etag, $mtime)) {
        return;
    }
    header('Content-Length: ' . strlen($bytes));
    echo $bytes;
}
