<?php
// Router for PHP's built-in server: the post script, and pager.txt from the board folder with
// the validators the built-in server leaves out, so an unchanged board costs a 304.

require_once __DIR__ . '/board.php';

$path = parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH);
if ($path === '/pager.php') {
    require __DIR__ . '/pager.php';
    return true;
}
if ($path === '/pager.txt') {
    serve_board(board_file());
    return true;
}
http_response_code(404);
header('Content-Type: text/plain; charset=utf-8');
echo "not found\r\n";
return true;
