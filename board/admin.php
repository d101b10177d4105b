<?php
// Setting up a board, moving it and managing its users, from the command line, with the same
// settings as the web server gives the scripts (BREVIO_BOARD_DIR or BREVIO_BOARD_DSN,
// BREVIO_BOARD_CAP):
//   php admin.php setup                a first board (one welcome entry) where there is none
//                                      yet; for PostgreSQL also the tables
//   php admin.php export [--all]       the served board on standard output; with --all every
//                                      entry ever posted, the archive after the board
//   php admin.php import               replaces the served board with standard input (newest
//                                      entry first); the board replaced, and what is beyond
//                                      the cap, go to the archive
//   php admin.php user add NAME        a user, with the password read from standard input
//   php admin.php user password NAME   a new password for the user, from standard input
//   php admin.php user remove NAME
//   php admin.php user list            the users' names, one a line
//   php admin.php access               what visitors without credentials may do, with the
//                                      settings given (BREVIO_BOARD_ACCESS) and the users there are
// Export from one backend and import into the other to move a board (export --all moves its
// archive along). Passwords are kept only as password_hash() makes them.
//
// Run by root (sudo), it works with the file backend as the data folder's owner, that user's
// groups and nothing more: what it makes there is that user's, as the web server needs it, and
// a link that user put there leads it nowhere that user could not go anyway.

require_once __DIR__ . '/board.php';
require_once __DIR__ . '/access.php';

if (PHP_SAPI !== 'cli') {
    http_response_code(404);
    exit;
}

const USAGE = 'usage: php admin.php setup | export [--all] | import | user add|password|remove NAME | user list | access';

function fail(string $why): never
{
    fwrite(STDERR, "admin.php: $why\n");
    exit(1);
}

// What a user name may be: it stands after the time stamp of every post the user makes, and
// HTTP Basic ends it at the first colon.
function check_name(string $name): string
{
    if ($name === '' || strlen($name) > 64 || preg_match('//u', $name) !== 1
        || preg_match('/[\x00-\x1F\x7F:]|\p{Cf}/u', $name) === 1 || trim($name) !== $name || $name[0] === '(') {
        fail("\"$name\": a user name is 1 to 64 bytes of UTF-8, without colons, control characters, "
            . 'format characters (zero-width, bidirectional), spaces at either end or a "(" in front');
    }
    return $name;
}

// The first line of standard input, asked for without echo when it is a terminal.
function read_password(string $name): string
{
    $terminal = function_exists('posix_isatty') && posix_isatty(STDIN);
    if ($terminal) {
        fwrite(STDERR, "Password for $name: ");
        shell_exec('stty -echo');
    }
    $line = fgets(STDIN);
    if ($terminal) {
        shell_exec('stty echo');
        fwrite(STDERR, "\n");
    }
    $password = rtrim((string) $line, "\r\n");
    if ($password === '') {
        fail('no password given on standard input');
    }
    // bcrypt stops at either, so a password holding one would let in whatever follows.
    if (str_contains($password, "\0")) {
        fail('a password may not hold a NUL byte');
    }
    if (strlen($password) > BCRYPT_BYTES) {
        fail('a password is at most ' . BCRYPT_BYTES . ' bytes (bcrypt reads no further, so the rest '
            . 'would count for nothing); this one has ' . strlen($password));
    }
    return $password;
}

function user_command(Backend $backend, string $command, ?string $name): void
{
    if ($command === 'list') {
        foreach (array_keys($backend->users()) as $user) {
            echo $user, "\n";
        }
        return;
    }
    if ($name === null || !in_array($command, ['add', 'password', 'remove'], true)) {
        fail(USAGE);
    }
    $known = array_key_exists(check_name($name), $backend->users());
    if ($command === 'add' && $known) {
        fail("$name is a user already (user password $name changes the password)");
    }
    if ($command !== 'add' && !$known) {
        fail("$name is no user");
    }
    $backend->setUser($name, $command === 'remove' ? null : password_hash(read_password($name), PASSWORD_DEFAULT));
}

// Piece by piece: an archive of years need not fit in memory.
function print_pieces(iterable $pieces): void
{
    foreach ($pieces as $piece) {
        echo $piece;
    }
}

// Root hands the work to the data folder's owner before it touches the folder (the scripts are
// all loaded by then: that user may not be able to read them).
function act_as_folder_owner(string $dir): void
{
    if (!function_exists('posix_geteuid') || posix_geteuid() !== 0) {
        return;
    }
    clearstatcache();
    if (is_link($dir) || !is_dir($dir)) {
        fail("$dir is not a folder (a link to one is not taken: give the folder itself)");
    }
    $uid = fileowner($dir);
    if ($uid === 0) {
        return;
    }
    $owner = posix_getpwuid($uid);
    $name = $owner === false ? "#$uid" : $owner['name'];
    $done = $owner !== false && posix_initgroups($name, $owner['gid']) && posix_setgid($owner['gid'])
        && posix_setuid($uid) && posix_geteuid() === $uid && !@posix_setuid(0);
    if (!$done) {
        fail("$dir belongs to $name, and root could not become that user: run admin.php as $name "
            . "(sudo -u '$name' env BREVIO_BOARD_DIR=... php admin.php ...)");
    }
}

$backend = board_backend();
if (board_setting('BREVIO_BOARD_DSN') === null) {
    act_as_folder_owner(board_dir());
}
try {
    match ($argv[1] ?? '') {
        'setup' => $backend->setup(),
        'export' => print_pieces($backend->export(match ($argv[2] ?? '') {
            '' => false,
            '--all' => true,
            default => fail(USAGE),
        })),
        'import' => $backend->import(stream_get_contents(STDIN)),
        'user' => user_command($backend, $argv[2] ?? '', $argv[3] ?? null),
        'access' => print(board_access($backend->users() !== []) . "\n"),
        default => fail(USAGE),
    };
} catch (BoardFailure $e) {
    fail($e->getMessage());
}
exit(0);
