<?php
// Adds one entry to the board: GET pager.php?name=N&text=T puts "N: T" on top of pager.txt.
//
// The board is one entry per line, newest first, CR LF line ends, UTF-8. Every change happens
// under an exclusive lock and reaches pager.txt by a rename, so no post is lost to another and
// no reader ever sees half a board.

require_once __DIR__ . '/board.php';

const MAX_FIELD_BYTES = 1000;

// How many entries the board keeps; 0 keeps them all. Posting rewrites the board, so the cap is
// what keeps a post's cost from growing with the board's age.
function board_cap(): int
{
    $cap = getenv('BREVIO_BOARD_CAP');
    return ($cap !== false && ctype_digit($cap)) ? (int) $cap : 10000;
}

function refuse(int $status, string $why): void
{
    http_response_code($status);
    header('Content-Type: text/plain; charset=utf-8');
    echo $why, "\r\n";
    exit;
}

// Control bytes (CR and LF above all) would let a post forge a second entry.
function clean(string $value): string
{
    return preg_replace('/[\x00-\x1F\x7F\x{85}\x{2028}\x{2029}]/u', ' ', $value);
}

function field(string $key): string
{
    $value = $_GET[$key] ?? null;
    if (!is_string($value)) {
        refuse(400, "missing $key");
    }
    if (strlen($value) > MAX_FIELD_BYTES) {
        refuse(413, "$key longer than " . MAX_FIELD_BYTES . " bytes");
    }
    if (preg_match('//u', $value) !== 1) {
        refuse(400, "$key is not UTF-8");
    }
    return clean($value);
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

function add_entry(string $dir, string $entry, int $cap): void
{
    $lock = fopen("$dir/pager.lock", 'c');
    if ($lock === false || !flock($lock, LOCK_EX)) {
        refuse(503, 'board busy');
    }
    $board = @file_get_contents("$dir/pager.txt");
    if ($board === false) {
        $board = '';
    }
    $temp = tempnam($dir, '.pager');
    if ($temp === false
        || file_put_contents($temp, capped($entry . $board, $cap)) === false
        || !chmod($temp, 0644)
        || !rename($temp, "$dir/pager.txt")) {
        if ($temp !== false) {
            @unlink($temp);
        }
        refuse(500, 'board not written');
    }
    flock($lock, LOCK_UN);
    fclose($lock);
}

if (($_SERVER['REQUEST_METHOD'] ?? 'GET') !== 'GET') {
    refuse(405, 'GET only');
}
$name = field('name');
$text = field('text');
add_entry(board_dir(), "$name: $text\r\n", board_cap());
header('Content-Type: text/plain; charset=utf-8');
echo "OK\r\n";
