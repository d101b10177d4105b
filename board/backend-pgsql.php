<?php
// The PostgreSQL backend: one row per entry, the id increasing with every post. Rows are never
// deleted: the served board is the newest cap of them, the rest is the archive, along with the
// rows an import replaced, which move to a table of their own. The users and the limits'
// buckets are tables of their own too.

final class PgsqlBackend implements Backend
{
    private const TABLE = 'brevio_entries';
    private const REPLACED = 'brevio_replaced';
    private const USERS = 'brevio_users';
    private const LIMITS = 'brevio_limits';

    private ?PDO $db = null;

    public function __construct(private string $dsn, private int $cap)
    {
    }

    public function setup(): void
    {
        $this->run(function (PDO $db) {
            $db->exec('CREATE TABLE IF NOT EXISTS ' . self::TABLE . ' (
                id bigserial PRIMARY KEY,
                posted timestamptz NOT NULL DEFAULT clock_timestamp(),
                line text NOT NULL)');
            // Ids go on from the entries' own: every row of either table has an id of its own,
            // and a higher one is a later entry.
            $db->exec('CREATE TABLE IF NOT EXISTS ' . self::REPLACED . ' (
                id bigint PRIMARY KEY,
                posted timestamptz NOT NULL,
                line text NOT NULL)');
            $db->exec('CREATE TABLE IF NOT EXISTS ' . self::USERS . ' (
                name text PRIMARY KEY,
                hash text NOT NULL)');
            // Times in seconds since the epoch, as the nodes' clocks give them to PHP.
            $db->exec('CREATE TABLE IF NOT EXISTS ' . self::LIMITS . ' (
                key text PRIMARY KEY,
                tokens double precision NOT NULL,
                at double precision NOT NULL,
                full_at double precision NOT NULL)');
            $this->transaction(function (PDO $db) {
                if ($db->query('SELECT 1 FROM ' . self::TABLE . ' LIMIT 1')->fetch() === false) {
                    $this->insert($db, [rtrim(WELCOME, "\r\n")]);
                }
            });
        });
    }

    // One transaction, under the posts' lock: the bucket and the entry.
    public function add(string $line, ?string $key = null, ?Rate $rate = null): int
    {
        return $this->transaction(function (PDO $db) use ($line, $key, $rate) {
            $this->refuseWithoutStandby($db);
            if ($rate !== null) {
                $wait = $rate->wait($this->state($db, $key), microtime(true));
                if ($wait > 0) {
                    return $wait;
                }
                $this->take($db, $key, $rate);
            }
            $this->insert($db, [$line]);
            return 0;
        });
    }

    // Everything through a cursor: one snapshot, streamed whatever the size of the archive.
    public function export(bool $all): iterable
    {
        if (!$all) {
            yield $this->run(fn(PDO $db) => $this->render($db)[2]);
            return;
        }
        $db = $this->run(fn(PDO $db) => $db);
        $any = false;
        try {
            $this->run(fn(PDO $db) => $db->beginTransaction()
                && $db->exec('DECLARE everything NO SCROLL CURSOR FOR SELECT line FROM (SELECT id, line FROM '
                    . self::TABLE . ' UNION ALL SELECT id, line FROM ' . self::REPLACED . ') AS every ORDER BY id DESC') !== false);
            while (($lines = $this->run(fn(PDO $db) => $db->query('FETCH 10000 FROM everything')->fetchAll(PDO::FETCH_COLUMN))) !== []) {
                $any = true;
                yield implode("\r\n", $lines) . "\r\n";
            }
        } finally {
            if ($db->inTransaction()) {
                $db->rollBack();
            }
        }
        if (!$any) {
            yield WELCOME;
        }
    }

    // The rows there were move to the archive; the new ones come after them.
    public function import(string $board): void
    {
        $this->transaction(function (PDO $db) use ($board) {
            $db->exec('INSERT INTO ' . self::REPLACED . ' SELECT id, posted, line FROM ' . self::TABLE);
            $db->exec('DELETE FROM ' . self::TABLE);
            $this->insert($db, array_reverse(board_lines($board)));
        });
    }

    public function users(): array
    {
        return $this->run(fn(PDO $db) => $db->query('SELECT name, hash FROM ' . self::USERS)->fetchAll(PDO::FETCH_KEY_PAIR));
    }

    public function setUser(string $name, ?string $hash): void
    {
        $this->run(function (PDO $db) use ($name, $hash) {
            if ($hash === null) {
                $db->prepare('DELETE FROM ' . self::USERS . ' WHERE name = ?')->execute([$name]);
            } else {
                $db->prepare('INSERT INTO ' . self::USERS . ' (name, hash) VALUES (?, ?)
                    ON CONFLICT (name) DO UPDATE SET hash = EXCLUDED.hash')->execute([$name, $hash]);
            }
        });
    }

    public function bucket(string $key): ?array
    {
        return $this->run(fn(PDO $db) => $this->state($db, $key));
    }

    public function spend(string $key, Rate $rate): void
    {
        $this->transaction(fn(PDO $db) => $this->take($db, $key, $rate));
    }

    public function serve(): void
    {
        $gzip = accepts_gzip();
        try {
            $db = $this->db();
            [$newest, $time] = $this->newest($db);
            $this->refuseGoingBack($db, $newest);
            // An unchanged board costs one indexed look-up and no render.
            $etag = $this->etag($newest, $gzip);
            if (etag_listed($etag)) {
                board_headers($gzip, $etag, $newest > 0 ? $time : null);
                http_response_code(304);
                return;
            }
            [$id, $time, $text, $gz] = $this->cachedRender($db, $newest);
        } catch (PDOException $e) {
            board_log($e->getMessage());
            refuse(503, 'board unavailable');
        }
        send_board($gzip ? $gz : $text, $gzip, $this->etag($id, $gzip), $id > 0 ? $time : null);
    }

    // A node never serves a board older than one it has served: ids only grow, so a database
    // whose newest id is below the highest this node has seen is behind (an old primary, a
    // standby reached by mistake). The client keeps the board it has; the connection goes, so
    // that the next request connects anew, to the primary of the moment. Kept in APCu, per node.
    private function refuseGoingBack(PDO $db, int $newest): void
    {
        if (!(function_exists('apcu_enabled') && apcu_enabled())) {
            return;
        }
        $key = 'brevio-newest:' . sha1($this->dsn);
        apcu_add($key, 0);
        $seen = apcu_fetch($key);
        while (is_int($seen) && $newest > $seen && !apcu_cas($key, $seen, $newest)) {
            $seen = apcu_fetch($key);
        }
        if (is_int($seen) && $newest < $seen) {
            board_log("the database's newest entry is $newest, this node served $seen: refused");
            try {
                $db->query('SELECT pg_terminate_backend(pg_backend_pid())');
            } catch (PDOException) {
                // The end of this very connection, as asked.
            }
            throw new PDOException('database behind the board this node served');
        }
    }

    private function db(): PDO
    {
        // Persistent: a poll costs one indexed look-up on a connection the worker keeps.
        return $this->db ??= new PDO($this->dsn, null, null,
            [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION, PDO::ATTR_PERSISTENT => true]);
    }

    // $work with the connection; a database error becomes the failure a client is told about.
    private function run(callable $work): mixed
    {
        try {
            return $work($this->db());
        } catch (PDOException $e) {
            throw new BoardFailure($e->getMessage(), 503, $e);
        }
    }

    // $work under the posts' lock, committed whole or not at all; the persistent connection goes
    // back to the worker with no transaction left open.
    //
    // Posts take turns: an id is drawn and committed before the next post draws one, so a reader
    // that has seen id N has seen every entry up to N, and the newest id names the whole board.
    // Readers are not blocked.
    private function transaction(callable $work): mixed
    {
        return $this->run(function (PDO $db) use ($work) {
            $db->beginTransaction();
            try {
                $db->exec('LOCK TABLE ' . self::TABLE . ' IN SHARE ROW EXCLUSIVE MODE');
                $result = $work($db);
                $db->commit();
                return $result;
            } catch (Throwable $e) {
                if ($db->inTransaction()) {
                    $db->rollBack();
                }
                throw $e;
            }
        });
    }

    // The lines in the order given, each with a new id.
    private function insert(PDO $db, array $lines): void
    {
        $insert = $db->prepare('INSERT INTO ' . self::TABLE . ' (line) VALUES (?)');
        foreach ($lines as $line) {
            $insert->execute([$line]);
        }
    }

    // With synchronous replication a commit waits until a standby has it: while the primary has
    // none, every post would wait (holding a PHP worker the readers need) for as long as the
    // standby is away. Such a post is refused at once instead, with nothing written. The wait
    // itself must never be cut short here: PostgreSQL answers a cancelled wait with a commit
    // that only the primary holds. Reading pg_stat_replication's states takes
    // pg_read_all_stats; without it the post goes on to wait as before.
    private function refuseWithoutStandby(PDO $db): void
    {
        $alone = $db->query("SELECT current_setting('synchronous_standby_names') <> ''
            AND NOT EXISTS (SELECT 1 FROM pg_stat_replication WHERE sync_state IN ('sync', 'quorum'))
            AND pg_has_role('pg_read_all_stats', 'USAGE')")->fetchColumn();
        if ($alone) {
            throw new BoardFailure('no synchronous standby: the post would be on one host only', 503);
        }
    }

    // The state that counts for $key: its bucket's, or once the limit is full the overflow's.
    private function state(PDO $db, string $key): ?array
    {
        return $this->row($db, $this->slot($db, $key, microtime(true)));
    }

    // Buckets that are full again are as good as none: they count for nothing here.
    private function slot(PDO $db, string $key, float $now): string
    {
        $own = $db->prepare('SELECT 1 FROM ' . self::LIMITS . ' WHERE key = ? AND full_at > ?');
        $own->execute([$key, $now]);
        if ($own->fetch() !== false) {
            return $key;
        }
        $live = $db->prepare('SELECT count(*) FROM (SELECT 1 FROM ' . self::LIMITS
            . ' WHERE full_at > ? AND key LIKE ? LIMIT ' . LIMIT_BUCKETS . ') AS live');
        $live->execute([$now, strtok($key, ' ') . ' %']);
        return bucket_key($key, false, (int) $live->fetchColumn());
    }

    private function row(PDO $db, string $key): ?array
    {
        $select = $db->prepare('SELECT tokens, at, full_at FROM ' . self::LIMITS . ' WHERE key = ?');
        $select->execute([$key]);
        $row = $select->fetch(PDO::FETCH_NUM);
        return $row === false ? null : array_map('floatval', $row);
    }

    // A token from the bucket that counts for $key, under the posts' lock; the buckets full
    // again go.
    private function take(PDO $db, string $key, Rate $rate): void
    {
        $now = microtime(true);
        $slot = $this->slot($db, $key, $now);
        $state = $rate->taken($this->row($db, $slot), $now);
        $db->prepare('DELETE FROM ' . self::LIMITS . ' WHERE full_at <= ?')->execute([$now]);
        $db->prepare('INSERT INTO ' . self::LIMITS . ' (key, tokens, at, full_at) VALUES (?, ?, ?, ?)
            ON CONFLICT (key) DO UPDATE SET tokens = EXCLUDED.tokens, at = EXCLUDED.at, full_at = EXCLUDED.full_at')
            ->execute([$slot, ...$state]);
    }

    // [newest id, its time in whole seconds]; [0, 0] for an empty table.
    private function newest(PDO $db): array
    {
        $row = $db->query('SELECT id, floor(extract(epoch FROM posted))::bigint FROM ' . self::TABLE
            . ' ORDER BY id DESC LIMIT 1')->fetch(PDO::FETCH_NUM);
        return $row === false ? [0, 0] : [(int) $row[0], (int) $row[1]];
    }

    // The board from one snapshot: [newest id, its time, text].
    private function render(PDO $db): array
    {
        $rows = $db->query('SELECT id, floor(extract(epoch FROM posted))::bigint, line FROM ' . self::TABLE
            . ' ORDER BY id DESC' . ($this->cap > 0 ? " LIMIT $this->cap" : ''))->fetchAll(PDO::FETCH_NUM);
        if ($rows === []) {
            return [0, 0, WELCOME];
        }
        return [(int) $rows[0][0], (int) $rows[0][1], implode("\r\n", array_column($rows, 2)) . "\r\n"];
    }

    // The same on every node: the newest id names the board, the cap how much of it is shown.
    private function etag(int $id, bool $gzipped): string
    {
        return "\"b$id-c$this->cap" . ($gzipped ? '-gz' : '') . '"';
    }

    // A render costs a query of the whole board and its compression: each node keeps the last one
    // in APCu, keyed on the newest id, so it renders once per change whatever the number of clients.
    // While one worker renders a new board the others wait for it instead of rendering it too.
    private function cachedRender(PDO $db, int $newest): array
    {
        $cache = function_exists('apcu_enabled') && apcu_enabled();
        if (!$cache) {
            [$id, $time, $text] = $this->render($db);
            return [$id, $time, $text, gzencode($text, GZIP_LEVEL)];
        }
        $key = 'brevio-board:' . sha1("$this->dsn|$this->cap");
        $deadline = microtime(true) + 2.0;
        for (;;) {
            $copy = apcu_fetch($key);
            if (is_array($copy) && $copy[0] >= $newest) {
                return $copy;
            }
            if (apcu_add("$key:rendering", 1, 5) || microtime(true) > $deadline) {
                break;
            }
            usleep(2000);
        }
        try {
            [$id, $time, $text] = $this->render($db);
            $copy = [$id, $time, $text, gzencode($text, GZIP_LEVEL)];
            apcu_store($key, $copy);
        } finally {
            apcu_delete("$key:rendering");
        }
        return $copy;
    }
}
