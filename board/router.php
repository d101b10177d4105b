<?php
// Router for PHP's built-in server: the post script, and pager.txt through the reader, which
// adds the validators and the compression the built-in server leaves out.

require_once __DIR__ . '/board.php';

// One line a request on the server's output, after the answer: the built-in server logs only
// connections when it runs several workers.
register_shutdown_function(function () {
    file_put_contents('php://stderr', sprintf("%s %s %s %d\n", gmdate('H:i:s'),
        $_SERVER['REQUEST_METHOD'] ?? '-', $_SERVER['REQUEST_URI'] ?? '-', http_response_code()));
});

// The page at the base URL with its script and stylesheet, under the same headers as the
// production configurations give them.
const PAGE_FILES = ['/' => ['index.html', 'text/html'], '/page.js' => ['page.js', 'text/javascript'],
    '/page.css' => ['page.css', 'text/css']];

// Every answer, the 404 below too, with the headers the production servers add to all of theirs.
send_security_headers();
$path = parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH);
if (isset(PAGE_FILES[$path])) {
    [$file, $type] = PAGE_FILES[$path];
    header("Content-Type: $type; charset=utf-8");
    header('Cache-Control: no-cache');
    readfile(__DIR__ . "/$file");
    return true;
}
if ($path === '/pager.php') {
    require __DIR__ . '/pager.php';
} elseif ($path === '/pager.txt') {
    serve_board();
} else {
    http_response_code(404);
    header('Content-Type: text/plain; charset=utf-8');
    echo "not found\r\n";
}
return true;
