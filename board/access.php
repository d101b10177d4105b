<?php
// Who may read and post: the board's users (HTTP Basic, checked against the hashes admin.php
// keeps), the access of visitors without credentials (BREVIO_BOARD_ACCESS), the throttle on
// failed sign-ins, and where a client is when a trusted proxy forwards it
// (BREVIO_BOARD_TRUSTED_PROXIES).

const REALM = 'Brevio board';
// ntfy's figures: thirty failed sign-ins from one address at once, then one more a minute.
const SIGNIN_BURST = 30;
const SIGNIN_SECONDS = 60;
// A password hash takes tens of milliseconds to check; a client polls twice a minute with the
// same credentials. So a node remembers a check that passed for this long, under a key made
// from the stored hash: a changed password or a removed user has no such key any more.
const SIGNIN_MEMORY = 300;
// Checked when the user does not exist, so that a wrong name costs what a wrong password does
// and the time of the answer does not tell which names exist.
const UNKNOWN_USER_HASH = '$2y$10$pK6Rd.OMTUmlE.xQYEJZouJfDEyWQcDhyF6MF4RBqfZonqfZHkePK';

// What the gate found out about a request it let through.
final class Visitor
{
    public function __construct(
        public readonly ?string $user, // signed in as; null for a visitor without credentials
        public readonly array $users,
        public readonly string $address, // as the limits count it (limit_address)
    ) {
    }
}

// Lets the request through, or answers it and ends it: 401 with a challenge for missing or
// wrong credentials where they are needed, 429 while the address is throttled, 403 where the
// access lets nobody in (no users to sign in as).
function admit(Backend $backend, bool $posting): Visitor
{
    $address = limit_address(client_address());
    try {
        $users = $backend->users();
        // Without users credentials mean nothing here: a proxy in front may check its own.
        $credentials = $users === [] ? null : credentials();
        if ($credentials !== null) {
            return new Visitor(sign_in($backend, $users, $credentials, $address), $users, $address);
        }
    } catch (BoardFailure $e) {
        board_log($e->getMessage());
        refuse($e->getCode(), 'board unavailable');
    }
    $access = board_access($users !== []);
    if ($posting ? $access === 'read-write' : $access !== 'none') {
        return new Visitor(null, $users, $address);
    }
    if ($users === []) {
        refuse(403, $posting ? 'this board takes no posts' : 'this board is closed');
    }
    challenge($posting ? 'posting needs a sign-in' : 'reading needs a sign-in');
}

// BREVIO_BOARD_ACCESS: what a visitor without credentials may do. Without the setting a board
// without users is open, as boards were before users existed, and one with users is closed.
function board_access(bool $haveUsers): string
{
    $setting = board_setting('BREVIO_BOARD_ACCESS');
    if ($setting === null) {
        return $haveUsers ? 'none' : 'read-write';
    }
    if (in_array($setting, ['read-write', 'read-only', 'none'], true)) {
        return $setting;
    }
    board_log("BREVIO_BOARD_ACCESS=$setting is not read-write, read-only or none: taken as none");
    return 'none';
}

// [name, password] from HTTP Basic; null without (or with another scheme). Decoded here from the
// header wherever it is to be had: PHP's own PHP_AUTH_PW ends at a NUL, which would let
// "annpass\0anything" pass for "annpass". mod_php hands the header over only through
// apache_request_headers(), php-fpm and the built-in server in $_SERVER too; PHP_AUTH_* is what
// is left where neither has it.
function credentials(): ?array
{
    $header = $_SERVER['HTTP_AUTHORIZATION'] ?? null;
    if ($header === null && function_exists('apache_request_headers')) {
        foreach (apache_request_headers() as $field => $value) {
            if (strcasecmp((string) $field, 'Authorization') === 0) {
                $header = $value;
            }
        }
    }
    if (is_string($header) && preg_match('/^Basic\s+([A-Za-z0-9+\/=]+)$/i', $header, $m) === 1) {
        $plain = base64_decode($m[1], true);
        if ($plain !== false && str_contains($plain, ':')) {
            return explode(':', $plain, 2);
        }
    }
    if (isset($_SERVER['PHP_AUTH_USER'])) {
        return [(string) $_SERVER['PHP_AUTH_USER'], (string) ($_SERVER['PHP_AUTH_PW'] ?? '')];
    }
    return null;
}

// The user the credentials name, or the request answered: 429 while the address is throttled
// (the right password too, so that a guess that hits tells nothing), else 401 for a wrong one,
// which takes a token from the address's bucket.
function sign_in(Backend $backend, array $users, array $credentials, string $address): string
{
    [$name, $password] = $credentials;
    $rate = new Rate(SIGNIN_BURST, SIGNIN_SECONDS);
    $key = "signin $address";
    $wait = $rate->wait($backend->bucket($key), microtime(true));
    if ($wait > 0) {
        refuse(429, "too many failed sign-ins: wait $wait s", ["Retry-After: $wait"]);
    }
    if (password_matches($name, $password, $users[$name] ?? null)) {
        return $name;
    }
    $backend->spend($key, $rate);
    challenge('wrong user name or password');
}

// bcrypt (PASSWORD_DEFAULT) reads a password only up to its first NUL and its 72nd byte: past
// either, any bytes would pass. admin.php takes no such password, so none signs in.
const BCRYPT_BYTES = 72;

function password_matches(string $name, string $password, ?string $hash): bool
{
    $cut = str_contains($password, "\0")
        || (strlen($password) > BCRYPT_BYTES && str_starts_with((string) $hash, '$2'));
    if ($hash === null || $cut) {
        password_verify($password, UNKNOWN_USER_HASH);
        return false;
    }
    $memory = function_exists('apcu_enabled') && apcu_enabled();
    $key = 'brevio-signin:' . hash('sha256', "$hash\0$name\0$password");
    if ($memory && apcu_fetch($key) === true) {
        return true;
    }
    if (!password_verify($password, $hash)) {
        return false;
    }
    if ($memory) {
        apcu_store($key, true, SIGNIN_MEMORY);
    }
    return true;
}

function challenge(string $why): never
{
    refuse(401, $why, ['WWW-Authenticate: Basic realm="' . REALM . '", charset="UTF-8"']);
}

// The name a post is made under: its `name` without the time stamps in front ("(9:05:07) ann"
// is ann's), without the spaces around it. Null when readers would see another name: they take
// what stands before an entry's first ": " as its poster, so "(9:05:07) ann: I quit" would be
// ann's line; a colon that only looks like one, or a space that is not one, counts too.
function poster_name(string $name): ?string
{
    if (str_contains($name, ': ') || str_contains(seen_name($name, false), ': ')) {
        return null;
    }
    if (class_exists('Spoofchecker')) {
        $checker = new Spoofchecker();
        preg_match_all('/(\S)\s/u', seen_name($name, false), $m);
        foreach ($m[1] as $char) {
            if ($checker->areConfusable($char, ':')) {
                return null;
            }
        }
    }
    return trim(preg_replace('/^(\([^()]*\) )+/', '', $name), ' ');
}

// A name as a reader takes it in: compatibility forms folded (NFKC: a no-break space is a
// space, a full-width letter the letter), case folded, without the characters that show
// nothing (format characters: zero-width spaces, bidirectional controls), trimmed unless told
// not to. Without PHP's intl only ASCII case is folded.
function seen_name(string $name, bool $trimmed = true): string
{
    if (class_exists('Normalizer')) {
        $folded = Normalizer::normalize($name, Normalizer::FORM_KC_CF);
        $name = preg_replace('/\p{Cf}/u', '', $folded === false ? $name : $folded);
    } else {
        $name = strtolower($name);
    }
    return $trimmed ? trim($name) : $name;
}

// Controls that reorder what follows them: "\u{202E}nna" shows as "ann".
const BIDI_CONTROLS = '/[\x{061C}\x{200E}\x{200F}\x{202A}-\x{202E}\x{2066}-\x{2069}]/u';

// A signed-in user posts under their own name only; a visitor under no name a reader would take
// for a user's: not one that is a user's once normalised (seen_name), nor one of the same
// skeleton (Unicode's confusables: Cyrillic "а" for Latin "a"), nor one with controls that
// reorder it. Without PHP's intl, a visitor on a board with users is held to printable ASCII,
// the one script the plain comparison is sure of.
function may_post_as(Visitor $visitor, string $poster): bool
{
    if ($visitor->user !== null) {
        return $poster === $visitor->user;
    }
    if ($visitor->users === []) {
        return true;
    }
    if (preg_match(BIDI_CONTROLS, $poster) === 1) {
        return false;
    }
    $intl = class_exists('Spoofchecker') && class_exists('Normalizer');
    if (!$intl && preg_match('/^[\x20-\x7E]*$/', $poster) !== 1) {
        return false;
    }
    $checker = $intl ? new Spoofchecker() : null;
    $seen = seen_name($poster);
    foreach (array_keys($visitor->users) as $user) {
        $member = seen_name((string) $user);
        if ($seen === $member || ($checker !== null && $checker->areConfusable($seen, $member))) {
            return false;
        }
    }
    return true;
}

// Who a client is to the limits: its address, or for IPv6 the /64 it is in, which a single
// host is usually given whole and can pick any address of (an IPv4 address written as IPv6,
// ::ffff:192.0.2.1 from a server listening on both, is that IPv4 address).
function limit_address(string $address): string
{
    $bytes = filter_var($address, FILTER_VALIDATE_IP, FILTER_FLAG_IPV6) === false ? false : inet_pton($address);
    if ($bytes === false) {
        return $address;
    }
    if (str_starts_with($bytes, str_repeat("\0", 10) . "\xFF\xFF")) {
        return inet_ntop(substr($bytes, 12));
    }
    return inet_ntop(substr($bytes, 0, 8) . str_repeat("\0", 8)) . '/64';
}

// The client's address: the peer's, or behind a trusted proxy the first address, from the
// right, of X-Forwarded-For that is not itself a trusted proxy's. Anyone else's X-Forwarded-For
// could say anything and is ignored.
function client_address(): string
{
    $address = (string) ($_SERVER['REMOTE_ADDR'] ?? '');
    if (!trusted_proxy($address)) {
        return $address;
    }
    $hops = array_map('trim', explode(',', (string) ($_SERVER['HTTP_X_FORWARDED_FOR'] ?? '')));
    for ($i = count($hops) - 1; $i >= 0 && trusted_proxy($address); $i--) {
        if (filter_var($hops[$i], FILTER_VALIDATE_IP) === false) {
            break;
        }
        $address = $hops[$i];
    }
    return $address;
}

// BREVIO_BOARD_TRUSTED_PROXIES: addresses and ranges (10.0.0.0/8, fd00::/8) separated by commas
// or spaces.
function trusted_proxy(string $address): bool
{
    $list = board_setting('BREVIO_BOARD_TRUSTED_PROXIES');
    if ($list === null) {
        return false;
    }
    foreach (preg_split('/[\s,]+/', $list, -1, PREG_SPLIT_NO_EMPTY) as $range) {
        if (address_in($address, $range)) {
            return true;
        }
    }
    return false;
}

function address_in(string $address, string $range): bool
{
    [$network, $bits] = array_pad(explode('/', $range, 2), 2, null);
    if (filter_var($address, FILTER_VALIDATE_IP) === false || filter_var($network, FILTER_VALIDATE_IP) === false) {
        return false;
    }
    $a = inet_pton($address);
    $n = inet_pton($network);
    if (strlen($a) !== strlen($n)) {
        return false;
    }
    $bits = $bits === null ? strlen($a) * 8 : max(0, min(strlen($a) * 8, (int) $bits));
    $whole = intdiv($bits, 8);
    if (substr($a, 0, $whole) !== substr($n, 0, $whole)) {
        return false;
    }
    $mask = (0xFF << (8 - $bits % 8)) & 0xFF;
    return $bits % 8 === 0 || ((ord($a[$whole]) ^ ord($n[$whole])) & $mask) === 0;
}

// Whether a browser says the request comes from another site: Sec-Fetch-Site, which every
// browser of the last years sends; an Origin that is not the board's own, compared whole
// (scheme, host and port: another port of the board's host is another origin); and where a
// browser sends neither, a Referer from another origin (an older browser's <img> on another
// site). The Brevio client sends none of them; the board's own page sends same-origin and
// its own Origin or Referer. A request without any passes: nothing says it is a browser's.
function cross_site(): bool
{
    $site = strtolower((string) ($_SERVER['HTTP_SEC_FETCH_SITE'] ?? ''));
    if ($site === 'cross-site' || $site === 'same-site') {
        return true;
    }
    $from = $_SERVER['HTTP_ORIGIN'] ?? ($site === '' ? ($_SERVER['HTTP_REFERER'] ?? null) : null);
    if ($from === null) {
        return false;
    }
    $own = url_origin(board_scheme() . '://' . request_host());
    return $own === null || url_origin((string) $from) !== $own;
}

// "scheme://host:port" of an absolute http(s) URL, the port written out; null for anything
// else ("null", a path, a URL with user information, which no origin has).
function url_origin(string $url): ?string
{
    $parts = parse_url($url);
    if (!is_array($parts) || isset($parts['user']) || isset($parts['pass'])) {
        return null;
    }
    $scheme = strtolower($parts['scheme'] ?? '');
    $host = strtolower($parts['host'] ?? '');
    $defaults = ['http' => 80, 'https' => 443];
    if (!isset($defaults[$scheme]) || $host === '') {
        return null;
    }
    return "$scheme://$host:" . ($parts['port'] ?? $defaults[$scheme]);
}

// The Host the client asked for, port and all: nginx passes it as BREVIO_REQUEST_HOST, since
// Debian's fastcgi_params hand PHP the name alone.
function request_host(): string
{
    return (string) ($_SERVER['BREVIO_REQUEST_HOST'] ?? $_SERVER['HTTP_HOST'] ?? '');
}

// The scheme the client used: behind a trusted proxy the one it forwards (X-Forwarded-Proto;
// the proxy may have taken HTTPS and speak plain HTTP to the node), else this server's own.
function board_scheme(): string
{
    $forwarded = $_SERVER['HTTP_X_FORWARDED_PROTO'] ?? null;
    if ($forwarded !== null && trusted_proxy((string) ($_SERVER['REMOTE_ADDR'] ?? ''))) {
        return strtolower(trim((string) $forwarded)) === 'https' ? 'https' : 'http';
    }
    $https = strtolower((string) ($_SERVER['HTTPS'] ?? ''));
    return $https !== '' && $https !== 'off' ? 'https' : 'http';
}
