<?php
// What the post script and the router share: where the board lives and how it is served.

function board_dir(): string
{
    $dir = getenv('BREVIO_BOARD_DIR');
    return ($dir !== false && $dir !== '') ? rtrim($dir, '/') : __DIR__;
}

function board_file(): string
{
    return board_dir() . '/pager.txt';
}

// A validator that changes with every post: a post replaces the file (new inode, new mtime) and
// changes its first bytes, where new entries go.
function board_etag(array $stat, string $head): string
{
    return '"' . substr(sha1($stat['ino'] . '-' . $stat['size'] . '-' . $stat['mtime'] . '-' . $head), 0, 20) . '"';
}

function serve_board(string $file): void
{
    header('Content-Type: text/plain; charset=utf-8');
    // The handle keeps the board it opened even if a post renames a new one into place.
    $fp = @fopen($file, 'rb');
    if ($fp === false) {
        header('Content-Length: 0');
        return;
    }
    $stat = fstat($fp);
    $head = (string) fread($fp, 8192);
    $etag = board_etag($stat, $head);
    header('ETag: ' . $etag);
    header('Last-Modified: ' . gmdate('D, d M Y H:i:s', $stat['mtime']) . ' GMT');
    $asked = $_SERVER['HTTP_IF_NONE_MATCH'] ?? null;
    if ($asked !== null && in_array($etag, array_map('trim', explode(',', $asked)), true)) {
        http_response_code(304);
        fclose($fp);
        return;
    }
    header('Content-Length: ' . $stat['size']);
    echo $head;
    fpassthru($fp);
    fclose($fp);
}
