<?php
// Serves pager.txt where the web server cannot be left to do it: on Apache, which looks at the
// file's size before it opens it (a post renamed in between would reach the client cut at the
// old size), and from the PostgreSQL backend. Validators, 304 answers and gzip as nginx gives
// them for the static file.

require_once __DIR__ . '/board.php';

serve_board();
