<?php
// Adds one entry to the board: GET pager.php?name=N&text=T puts "N: T" on top.
//
// Refused, with nothing written: a missing field or one that is not UTF-8 (400), one longer
// than MAX_FIELD_BYTES (413).

require_once __DIR__ . '/board.php';

const MAX_FIELD_BYTES = 1000;

// A post is a GET: no cache between client and server may answer a repeated identical one
// from its store instead of passing it on.
header('Cache-Control: no-store');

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

if (($_SERVER['REQUEST_METHOD'] ?? 'GET') !== 'GET') {
    refuse(405, 'GET only');
}
$name = field('name');
$text = field('text');
try {
    board_backend()->add(board_entry($name, $text));
} catch (BoardFailure $e) {
    board_log('post not written: ' . $e->getMessage());
    refuse($e->getCode(), 'board not written');
}
header('Content-Type: text/plain; charset=utf-8');
echo "OK\r\n";
