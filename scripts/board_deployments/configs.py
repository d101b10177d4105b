"""Configuration files written from templates.

A template (the files in board/deploy/, which docs/board.md shows) names each value it needs as a
placeholder, @NAME@, always between double quotes. Filling it escapes each value for the file
it goes into, and refuses a value that file has no way to write. Nothing else of a template is
changed: an edit there changes the configuration exactly as it reads.
"""

import re

PLACEHOLDER = re.compile(r'@([A-Z][A-Z0-9_]*)@')


class Refused(Exception):
    """A value that cannot be written into a configuration; the message says which and why."""


class TemplateError(Exception):
    """A template that cannot be filled as it stands: a placeholder without a value, or one
    outside quotes, where no value could be escaped."""


def _refuse_control_characters(value, where):
    for c in value:
        if ord(c) < 0x20 or ord(c) == 0x7F:
            raise Refused(f'{value!r}: {where} has no way to write the control character '
                          f'{c!r} (a newline ends its line)')


class Nginx:
    """Inside double quotes nginx reads \\" and \\\\ as escapes; a "$" always starts a
    variable, in every directive that takes them, and has no escape at all."""

    name = 'nginx'

    @staticmethod
    def inside_quotes(value, directive):
        _refuse_control_characters(value, 'nginx')
        if '$' in value:
            raise Refused(f'{value!r}: nginx has no way to write "$" in its configuration: '
                          'it would read a variable there')
        if directive == 'include' and any(c in value for c in '*?['):
            raise Refused(f'{value!r}: nginx would read the file name as a pattern')
        return value.replace('\\', '\\\\').replace('"', '\\"')


class Apache:
    """Inside double quotes Apache reads \\" and \\\\ as escapes. "${" starts a variable of
    the configuration, with no escape. Some directives read their argument once more:
    AliasMatch's target is a substitution ($1, & for the whole match, \\ escaping the next
    character), Header's value a format (%% for a percent sign, \\\\ for a backslash), and
    <Directory> and Include take wildcards."""

    name = 'Apache'
    SUBSTITUTIONS = {'aliasmatch', 'scriptaliasmatch', 'redirectmatch'}
    WILDCARDS = {'directory', 'include'}

    @classmethod
    def inside_quotes(cls, value, directive):
        _refuse_control_characters(value, 'Apache')
        if '${' in value:
            raise Refused(f'{value!r}: Apache has no way to write "${{" in its configuration: '
                          'it would read a variable there')
        if directive in cls.SUBSTITUTIONS:
            value = re.sub(r'([\\$&])', r'\\\1', value)
        elif directive == 'header':
            value = value.replace('\\', '\\\\').replace('%', '%%')
        elif directive in cls.WILDCARDS and any(c in value for c in '*?['):
            raise Refused(f'{value!r}: Apache would read it as a wildcard pattern in {directive}')
        return value.replace('\\', '\\\\').replace('"', '\\"')


class Haproxy:
    """Inside double quotes HAProxy reads \\" and \\\\ as escapes and "$" starts an environment
    variable, written \\$ when it is meant; the values of http-request, http-response and
    http-after-response rules are log formats besides, where "%" is written "%%"."""

    name = 'HAProxy'
    LOG_FORMATS = {'http-request', 'http-response', 'http-after-response'}

    @classmethod
    def inside_quotes(cls, value, directive):
        _refuse_control_characters(value, 'HAProxy')
        if directive in cls.LOG_FORMATS:
            value = value.replace('%', '%%')
        return re.sub(r'([\\"$])', r'\\\1', value)


class Yaml:
    """A double-quoted YAML scalar (Patroni's and etcd's configurations), where \\" and \\\\
    are escapes. No value of theirs needs a control character: one is refused."""

    name = 'YAML'

    @staticmethod
    def inside_quotes(value, directive):
        _refuse_control_characters(value, 'YAML')
        return value.replace('\\', '\\\\').replace('"', '\\"')


class PgCtl:
    """Not a file: pg_ctl, which Patroni runs, hands the data folder on to initdb and postgres
    through the shell, between double quotes, where "$", a backquote, "\\" and "\"" would be
    read; it has no way to write them."""

    name = 'pg_ctl'

    @staticmethod
    def inside_quotes(value, directive):
        _refuse_control_characters(value, 'pg_ctl')
        for c in '$`\\"':
            if c in value:
                raise Refused(f'{value!r}: pg_ctl passes the data folder through the shell, '
                              f'which would read the {c!r} in it')
        return value


def fpm_quoted(value):
    """A value of php-fpm's configuration, which PHP's ini reader reads: between double quotes,
    where \\", \\\\ and \\$ are escapes and "${" would start a variable."""
    _refuse_control_characters(value, "php-fpm's configuration")
    return '"' + re.sub(r'([\\"$])', r'\\\1', value) + '"'


def postgres_list_item(value):
    """One folder of a PostgreSQL list setting (unix_socket_directories): between double
    quotes, a quote written twice; commas and spaces are then part of the name."""
    _refuse_control_characters(value, 'PostgreSQL')
    return '"' + value.replace('"', '""') + '"'


def dsn_value(value):
    """A value of a PDO pgsql DSN. PDO turns every ";" into a space before libpq reads the
    rest, so a ";" cannot be written; libpq reads a value in single quotes with \\' and \\\\."""
    _refuse_control_characters(value, 'a PDO DSN')
    if ';' in value:
        raise Refused(f'{value!r}: a PDO DSN has no way to write ";"')
    if re.fullmatch(r'[A-Za-z0-9/._-]+', value):
        return value
    return "'" + re.sub(r"([\\'])", r'\\\1', value) + "'"


def _inside_quotes(line, position):
    """Whether position in line stands between double quotes (a backslash escapes the next
    character)."""
    inside = False
    i = 0
    while i < position:
        if line[i] == '\\':
            i += 1
        elif line[i] == '"':
            inside = not inside
        i += 1
    return inside


class Template:
    """A configuration file with placeholders, for one format (Nginx or Apache)."""

    def __init__(self, path, fmt):
        self.path = path
        self.format = fmt
        with open(path, encoding='utf-8') as f:
            self.text = f.read()

    def placeholders(self):
        return set(PLACEHOLDER.findall(self.text))

    def fill(self, values):
        """The configuration with every placeholder replaced by its value, escaped."""
        lines = []
        for number, line in enumerate(self.text.splitlines(keepends=True), 1):
            words = line.split()
            directive = words[0].lstrip('<').lower() if words else ''

            def value(match):
                name = match.group(1)
                where = f'{self.path}:{number}: @{name}@'
                if name not in values:
                    raise TemplateError(f'{where} stands for nothing this deployment has')
                if not (_inside_quotes(line, match.start())
                        and _inside_quotes(line, match.end())):
                    raise TemplateError(f'{where} stands outside double quotes')
                try:
                    return self.format.inside_quotes(str(values[name]), directive)
                except Refused as e:
                    raise Refused(f'{e} (@{name}@ in {self.path})') from None

            lines.append(PLACEHOLDER.sub(value, line))
        return ''.join(lines)


# ---- nginx's structure, for the one file whose parts go to different places

_NGINX_TOKEN = re.compile(r'''\s+|\#[^\n]*|"(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*'|[{};]|[^\s{};"']+''',
                          re.S)


class Statement:
    """One nginx statement: its directive, where it starts and ends in the text, and for a
    block the span between its braces."""

    def __init__(self, name, start, end, body):
        self.name, self.start, self.end, self.body = name, start, end, body


def nginx_statements(text):
    """The statements at the top level of an nginx configuration, read as nginx reads it:
    quotes, comments and nested blocks."""
    statements = []
    depth = 0
    name = start = body_start = None
    position = 0
    for m in _NGINX_TOKEN.finditer(text):
        if m.start() != position:
            raise TemplateError(f'nginx configuration unreadable at {text[position:][:40]!r}')
        position = m.end()
        token = m.group()
        if token[0].isspace() or token[0] == '#':
            continue
        if depth == 0 and name is None:
            name, start = token, m.start()
        if token == '{':
            depth += 1
            if depth == 1:
                body_start = m.end()
        elif token == '}':
            depth -= 1
            if depth < 0:
                raise TemplateError('nginx configuration: a "}" closes nothing')
            if depth == 0:
                statements.append(Statement(name, start, m.end(), (body_start, m.start())))
                name = None
        elif token == ';' and depth == 0:
            statements.append(Statement(name, start, m.end(), None))
            name = None
    if position != len(text) or depth or name is not None:
        raise TemplateError('nginx configuration: a statement or block is left open')
    return statements


def without_lines(text, statement):
    """text without the lines that statement stands on, which must hold nothing else."""
    first = text.rfind('\n', 0, statement.start) + 1
    last = text.find('\n', statement.end)
    last = len(text) if last < 0 else last + 1
    if text[first:statement.start].strip() or text[statement.end:last].strip():
        raise TemplateError(f'nginx configuration: "{statement.name}" shares its lines')
    return text[:first] + text[last:]


def split_server(text, what):
    """An nginx configuration of upstreams and one server { } block, taken apart: the rest of
    it, and the lines inside the server block but its listen, for another server to hold."""
    servers = [s for s in nginx_statements(text) if s.name == 'server' and s.body]
    if len(servers) != 1:
        raise TemplateError(f'{what}: one server {{ }} block expected, {len(servers)} found')
    server = servers[0]
    lines = text[server.body[0]:server.body[1]]
    listens = [s for s in nginx_statements(lines) if s.name == 'listen']
    if not listens:
        raise TemplateError(f'{what}: the server {{ }} block has no listen')
    for listen in reversed(listens):
        lines = without_lines(lines, listen)
    return without_lines(text, server), lines.lstrip('\n')
