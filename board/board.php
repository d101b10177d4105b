<?php
// What the post script, the reader, the router and admin.php share: the settings, the choice
// of where the board is kept (backend-file.php or backend-pgsql.php) and how it is served.
//
// The board is one entry per line, newest first, CR LF line ends, UTF-8.

require_once __DIR__ . '/headers.php';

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

// How many entries the board serves; 0 serves them all. Posting rewrites the file backend's
// board, so the cap is what keeps a post's cost from growing with the board's age.
function board_cap(): int
{
    $cap = board_setting('BREVIO_BOARD_CAP');
    return ($cap !== null && ctype_digit($cap)) ? (int) $cap : 10000;
}

// The limit on posts per client: BREVIO_BOARD_POST_RATE=BURST/SECONDS, 0 for none. A team
// never meets the default; a script posting in a loop does, after its first twenty.
function board_post_rate(): ?Rate
{
    $setting = board_setting('BREVIO_BOARD_POST_RATE') ?? '20/3';
    try {
        return Rate::parse($setting);
    } catch (InvalidArgumentException $e) {
        board_log('BREVIO_BOARD_POST_RATE: ' . $e->getMessage() . '; 20/3 instead');
        return new Rate(20, 3);
    }
}

// The one place that says what an entry is: the name, a colon and a space, the text. The
// fields arrive cleaned of control bytes, so an entry is always exactly one line.
function board_entry(string $name, string $text): string
{
    return "$name: $text";
}

// $board cut after its first $cap entries (0: all): [what the board keeps, what goes beyond].
function cut_at_cap(string $board, int $cap): array
{
    if ($cap <= 0) {
        return [$board, ''];
    }
    $end = 0;
    for ($i = 0; $i < $cap; $i++) {
        $next = strpos($board, "\n", $end);
        if ($next === false) {
            return [$board, ''];
        }
        $end = $next + 1;
    }
    return [substr($board, 0, $end), substr($board, $end)];
}

function board_lines(string $board): array
{
    return $board === '' ? [] : explode("\r\n", rtrim($board, "\r\n"));
}

// Lands in the web server's error log (php-fpm's, Apache's, the built-in server's output).
function board_log(string $what): void
{
    error_log("brevio board: $what");
}

// A backend that could not do what it was asked. The code is the HTTP status a client gets:
// 500 for a data folder that failed, 503 for a database out of reach.
class BoardFailure extends RuntimeException
{
}

// A token bucket: BURST at once, then one more every SECONDS; one nobody has used is full. Its
// state is [tokens, time, time it is full again], kept by the backend only once a token is
// taken, and dropped once it is full again.
final class Rate
{
    public function __construct(public readonly int $burst, public readonly float $seconds)
    {
    }

    // "BURST/SECONDS"; null for "0", which means no limit.
    public static function parse(string $text): ?Rate
    {
        if ($text === '0') {
            return null;
        }
        if (preg_match('/^([1-9][0-9]*)\/([0-9]+(\.[0-9]+)?)$/D', $text, $m) !== 1 || (float) $m[2] <= 0) {
            throw new InvalidArgumentException("\"$text\" is not BURST/SECONDS or 0");
        }
        return new Rate((int) $m[1], (float) $m[2]);
    }

    public function tokens(?array $state, float $now): float
    {
        return $state === null ? (float) $this->burst
            : min((float) $this->burst, $state[0] + max(0.0, $now - $state[1]) / $this->seconds);
    }

    // Whole seconds until there is a token; 0 while there is one.
    public function wait(?array $state, float $now): int
    {
        $missing = 1.0 - $this->tokens($state, $now);
        return $missing > 0 ? (int) ceil($missing * $this->seconds) : 0;
    }

    public function taken(?array $state, float $now): array
    {
        $left = max(0.0, $this->tokens($state, $now) - 1.0);
        return [$left, $now, $now + ($this->burst - $left) * $this->seconds];
    }
}

// How many buckets a limit keeps at once. Beyond them, the clients without a bucket of their own
// share one, the limit's overflow bucket: many clients (or one with many addresses) cannot grow
// the limit's state without end, nor push out the buckets of clients already limited.
const LIMIT_BUCKETS = 1000;

function overflow_key(string $key): string
{
    return strtok($key, ' ') . ' *';
}

// The key whose bucket counts for $key, given whether it has one ($own) and how many buckets of
// its limit are not full again ($live): its own while it has one or there is room for one (the
// overflow bucket keeps a place), else the overflow bucket.
function bucket_key(string $key, bool $own, int $live): string
{
    return $own || $live < LIMIT_BUCKETS - 1 ? $key : overflow_key($key);
}

// Where the board is kept, with the board's users and the states of its limits. Every method
// but serve() throws a BoardFailure naming the cause.
interface Backend
{
    // A first board (one welcome entry) where there is none yet.
    public function setup(): void;

    // One line on top, unless the bucket $key of $rate is empty: then nothing is written and the
    // answer is the seconds until it has a token again (0: written). Entries pushed beyond the
    // cap leave the served board for the archive.
    public function add(string $line, ?string $key = null, ?Rate $rate = null): int;

    // pager.txt, with its validators, a 304 where the client's copy is current, gzip where
    // the client takes it.
    public function serve(): void;

    // The board as text, newest entry first, in pieces; with $all the archive follows it.
    public function export(bool $all): iterable;

    // Replaces the served board with $board (newest entry first). Nothing is lost: the board
    // replaced goes to the archive, and so does what $board holds beyond the cap.
    public function import(string $board): void;

    // Every user's name with the hash of their password (password_hash).
    public function users(): array;

    // Adds the user or changes their hash; null removes them.
    public function setUser(string $name, ?string $hash): void;

    // The state of a limit's bucket; null for a full one.
    public function bucket(string $key): ?array;

    // Takes a token from the bucket now.
    public function spend(string $key, Rate $rate): void;
}

// A PDO data source name (pgsql:host=...;dbname=...) in BREVIO_BOARD_DSN selects PostgreSQL;
// otherwise the board is kept in files in BREVIO_BOARD_DIR or, without that setting, in the
// scripts' own folder, as in deployments made before the setting existed.
function board_backend(): Backend
{
    static $backend = null;
    if ($backend === null) {
        $dsn = board_setting('BREVIO_BOARD_DSN');
        if ($dsn !== null) {
            require_once __DIR__ . '/backend-pgsql.php';
            $backend = new PgsqlBackend($dsn, board_cap());
        } else {
            require_once __DIR__ . '/backend-file.php';
            $backend = new FileBackend(board_dir(), board_cap());
        }
    }
    return $backend;
}

// The file backend's data folder.
function board_dir(): string
{
    $dir = board_setting('BREVIO_BOARD_DIR');
    return $dir !== null ? rtrim($dir, '/') : __DIR__;
}

// ---------------------------------------------------------------------------------------------
// Serving the board.

// pager.txt for a client the access lets in. With BREVIO_BOARD_HANDOFF (nginx in front of a
// board with users) the check is all that is done here: nginx sends the file itself from the
// internal location named, as it does for an open board, with the same validators and gzip.
function serve_board(): void
{
    send_security_headers();
    require_once __DIR__ . '/access.php';
    admit(board_backend(), false);
    $handoff = board_setting('BREVIO_BOARD_HANDOFF');
    if ($handoff !== null) {
        // nginx keeps the content type of the answer it is handed; its own would be this.
        header('Content-Type: text/plain; charset=utf-8');
        header("X-Accel-Redirect: $handoff");
        return;
    }
    board_backend()->serve();
}

// Ends the request with $status and a line saying why: nothing was written, nothing is to be
// kept by a cache.
function refuse(int $status, string $why, array $headers = []): never
{
    http_response_code($status);
    header('Content-Type: text/plain; charset=utf-8');
    header('Cache-Control: no-store');
    foreach ($headers as $line) {
        header($line);
    }
    echo $why, "\r\n";
    exit;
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
