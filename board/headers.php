<?php
// The security headers the board and its page are served with. Each value is written here and
// nowhere else: the scripts send them from here (router.php, pager.php, the reader), and
// scripts/board fills the server configurations in deploy/ from here, where each header stands
// as a placeholder of its name (@CONTENT_SECURITY_POLICY@, ...; docs/board.md gives the values for
// a configuration copied by hand). No meta element repeats the policy in index.html: every
// configuration sends it as a header, and a copy could only drift.
//
// nosniff and the policy go on every answer, the servers' own error pages included (those are
// HTML): the web servers add them to everything they send and drop the copies PHP sent, so that
// each answer carries each header once.

const SECURITY_HEADERS = [
    // The page's script and stylesheet only, none inline; on the board's text a browser runs
    // nothing.
    'Content-Security-Policy' => "default-src 'none'; script-src 'self'; style-src 'self'; "
        . "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
    // The board is user text on the board's origin: a browser must never take it for a page.
    'X-Content-Type-Options' => 'nosniff',
    // Over HTTPS only (the web servers' TLS configurations): a browser that has been here once
    // never tries plain HTTP on this name again.
    'Strict-Transport-Security' => 'max-age=31536000',
];

// What every answer of the scripts carries; HSTS is the TLS configurations' to send.
const EVERY_ANSWER = ['X-Content-Type-Options', 'Content-Security-Policy'];

function send_security_headers(): void
{
    foreach (EVERY_ANSWER as $name) {
        header("$name: " . SECURITY_HEADERS[$name]);
    }
}
