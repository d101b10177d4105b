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

// Files made here by root would be out of the web server's reach: they go to the folder's owner.
function hand_over(string $dir): void
{
    if (function_exists('posix_geteuid') && posix_geteuid() === 0) {
        $owner = fileowner($dir);
        $group = filegroup($dir);
        foreach (['pager.txt', 'pager.txt.gz', 'pager.lock', 'pager.stamp'] as $name) {
            if (file_exists("$dir/$name")) {
                chown("$dir/$name", $owner);
                chgrp("$dir/$name", $group);
            }
        }
    }
}

function fail(string $why): void
{
    fwrite(STDERR, "admin.php: $why\n");
    exit(1);
}

$command = $argv[1] ?? '';
$cap = board_cap();
try {
    if (board_dsn() !== null) {
        $db = pg_board();
        if ($command === 'setup') {
            pg_setup($db);
        } elseif ($command === 'export') {
            echo pg_render($db, $cap)[2];
        } elseif ($command === 'import') {
            pg_replace($db, stream_get_contents(STDIN), $cap);
        } else {
            fail('usage: php admin.php setup|export|import');
        }
        exit(0);
    }
} catch (PDOException $e) {
    fail($e->getMessage());
}

$dir = board_dir();
if (!is_dir($dir)) {
    fail("$dir is not a folder");
}
if ($command === 'setup') {
    $ok = file_exists("$dir/pager.txt") || file_update($dir, fn(string $board) => $board === '' ? WELCOME : $board);
} elseif ($command === 'export') {
    $board = @file_get_contents("$dir/pager.txt");
    echo $board === false ? WELCOME : $board;
    $ok = true;
} elseif ($command === 'import') {
    $new = capped(stream_get_contents(STDIN), $cap);
    $ok = file_update($dir, fn(string $board) => $new);
} else {
    fail('usage: php admin.php setup|export|import');
}
hand_over($dir);
exit($ok ? 0 : 1);
