<?php
// Adds one entry to the board: GET pager.php?name=N&text=T puts "N: T" on top.
//
// Refused, with nothing written: a request a browser marks as coming from another site (403), a
// missing field or one that is not UTF-8 (400), a name holding ": " (400: readers would take
// another poster from the entry), one longer than MAX_FIELD_BYTES (413), one the access or the
// credentials do not let in (401, 403; 429 while the address is throttled for failed sign-ins),
// a post under another user's name or one a reader would take for it (403), and one beyond the
// client's post limit (429).

require_once __DIR__ . '/board.php';
require_once __DIR__ . '/access.php';

const MAX_FIELD_BYTES = 1000;

// A post is a GET: no cache between client and server may answer a repeated identical one
// from its store instead of passing it on.
header('Cache-Control: no-store');
send_security_headers();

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
// A post is a GET, so any page a browser shows could make one with the credentials the
// browser holds for the board (an <img> pointing here); the browser says where it comes from.
if (cross_site()) {
    refuse(403, 'posts from other sites are refused');
}
$name = field('name');
$text = field('text');
$backend = board_backend();
$visitor = admit($backend, true);
$poster = poster_name($name);
if ($poster === null) {
    refuse(400, 'a name may not hold ": ": readers would take what stands before it for the poster');
}
if (!may_post_as($visitor, $poster)) {
    refuse(403, $visitor->user !== null ? "signed in as $visitor->user, not as $poster" : "$poster is, or reads as, a user's name: sign in to post as a user");
}
$key = $visitor->user !== null ? "post user $visitor->user" : "post address $visitor->address";
try {
    $wait = $backend->add(board_entry($name, $text), $key, board_post_rate());
} catch (BoardFailure $e) {
    board_log('post not written: ' . $e->getMessage());
    refuse($e->getCode(), 'board not written');
}
if ($wait > 0) {
    refuse(429, "too many posts: wait $wait s", ["Retry-After: $wait"]);
}
header('Content-Type: text/plain; charset=utf-8');
echo "OK\r\n";
