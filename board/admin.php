<?php
// Setting up and moving a board, from the command line, with the same settings as the web
// server gives the scripts (BREVIO_BOARD_DIR or BREVIO_BOARD_DSN, BREVIO_BOARD_CAP):
//   php admin.php setup    a first board (one welcome entry) where there is none yet; for
//                          PostgreSQL also the table
//   php admin.php export   the board on standard output
//   php admin.php import   replaces the board with standard input (newest entry first)
// Export from one backend and import into the other to move a board.

require_once __DIR__ . '/board.php';

if (PHP_SAPI !== 'cli') {
    http_response_code(404);
    exit;
}

function fail(string $why): void
{
    fwrite(STDERR, "admin.php: $why\n");
    exit(1);
}

$backend = board_backend();
try {
    match ($argv[1] ?? '') {
        'setup' => $backend->setup(),
        'export' => print($backend->export()),
        'import' => $backend->import(stream_get_contents(STDIN)),
        default => fail('usage: php admin.php setup|export|import'),
    };
} catch (BoardFailure $e) {
    fail($e->getMessage());
}
exit(0);
