-- languages: python typescript javascript php ruby rust csharp
-- Method calls on a local made by a project class's constructor: a local
-- bound once in its function (the innermost function or method whose line
-- span holds it: one binding of that name there) by a statement of one line
-- whose value is a constructor call and nothing after it,
--   python      `o = Order(...)`
--   typescript  `const o = new Order(...)` (a type annotation allowed)
--   php         `$o = new Order(...)` or `new Order;`
--   ruby        `o = Order.new` or `Order.new(...)`
--   rust        `let o = Order::new(...);` (`mut`, a type annotation allowed)
--   csharp      `var o = new Order(...);` or `Order o = new Order { ... };`
-- where Order is a class of the project (the one its name is bound to on
-- that line, unless by its name alone, else the only class of that name
-- where common.sql allows that),
-- then `o.m()` later in the same function. Denominator: those calls where that class or a project
-- ancestor of it declares a member named m. Figure: the part
-- bound to such a declaration. Goal: 0.9 or more.
CREATE TEMP TABLE tl_uses AS
SELECT r.id, r.file_id, r.start_line AS line, r.start_col AS col, r.name, r.qualifier, r.resolved_by, r.target_id
  FROM refs r
 WHERE r.lang = (SELECT lang FROM q_lang) AND r.kind = 'method_call'
   AND r.qualifier REGEXP '^[$]?[A-Za-z_][A-Za-z0-9_]*$'
   AND r.qualifier NOT IN ('self', 'Self', 'cls', 'this', '$this', 'super', 'base', 'static', 'parent');
CREATE INDEX temp.tl_uses_at ON tl_uses(file_id, qualifier, line);

-- The bindings a call's receiver may name, with their function.
CREATE TEMP TABLE tl_binds AS
SELECT b.id, b.file_id, b.name, b.start_line AS line, b.end_col,
       (SELECT s.id FROM symbols s
         WHERE s.file_id = b.file_id AND s.kind IN ('function', 'method')
           AND s.start_line <= b.start_line AND s.end_line >= b.start_line
         ORDER BY s.end_line - s.start_line, s.start_line DESC LIMIT 1) AS fn
  FROM refs b
 WHERE b.lang = (SELECT lang FROM q_lang) AND b.kind = 'binding'
   AND EXISTS (SELECT 1 FROM tl_uses u WHERE u.file_id = b.file_id AND u.qualifier = b.name);
CREATE INDEX temp.tl_binds_fn ON tl_binds(fn, name);

-- Those bound once in their function, with the text after the name.
CREATE TEMP TABLE tl_once AS
SELECT b.*, fs.end_line AS fn_end
  FROM tl_binds b JOIN symbols fs ON fs.id = b.fn
 WHERE (SELECT count(*) FROM tl_binds o WHERE o.fn = b.fn AND o.name = b.name) = 1;
CREATE TEMP TABLE tl_lines AS
SELECT l.file_id, l.n, l.text FROM (SELECT DISTINCT file_id FROM tl_once) k JOIN q_file_lines l ON l.file_id = k.file_id;
CREATE INDEX temp.tl_lines_at ON tl_lines(file_id, n);
ALTER TABLE tl_once ADD COLUMN value TEXT;
UPDATE tl_once SET value = (SELECT substr(l.text, tl_once.end_col) FROM tl_lines l WHERE l.file_id = tl_once.file_id AND l.n = tl_once.line);

-- The constructed class's name: the last segment of the name the value
-- calls (`Order`, `Shop\Order`, `shop::Order`, `Shop::Order`).
CREATE TEMP TABLE tl_typed AS
WITH shaped AS (
  SELECT o.*, ltrim(substr(o.value, instr(o.value, '=') + 1)) AS rhs
    FROM tl_once o
   WHERE o.value NOT REGEXP '\)\s*(\.|->|\?|\[|::|\()'
     AND CASE (SELECT lang FROM q_lang)
           WHEN 'python' THEN o.value REGEXP '^\s*=\s*[A-Za-z_][A-Za-z0-9_]*\(.*\)\s*(#.*)?$'
           WHEN 'php' THEN o.value REGEXP '^\s*=\s*new\s+\\?([A-Za-z_][A-Za-z0-9_]*\\)*[A-Za-z_][A-Za-z0-9_]*\s*(\(.*\))?\s*;\s*$'
           WHEN 'ruby' THEN o.value REGEXP '^\s*=\s*(::)?([A-Z][A-Za-z0-9_]*::)*[A-Z][A-Za-z0-9_]*\.new(\s*\(.*\))?\s*$'
           WHEN 'rust' THEN o.value REGEXP '^(\s*:[^=]*)?\s*=\s*([A-Za-z_][A-Za-z0-9_]*::)*[A-Z][A-Za-z0-9_]*::new\(.*\)\s*;\s*$'
           WHEN 'csharp' THEN o.value REGEXP '^\s*=\s*new\s+([A-Za-z_][A-Za-z0-9_]*\.)*[A-Za-z_][A-Za-z0-9_]*\s*(<.*>)?\s*(\(.*\))?\s*(\{.*\})?\s*;\s*$'
           ELSE o.value REGEXP '^(\s*:[^=]*)?\s*=\s*new\s+[A-Za-z_$][A-Za-z0-9_$]*\s*(<.*>)?\s*\(.*\)\s*;?\s*$' END),
called AS (
  SELECT s.*, CASE (SELECT lang FROM q_lang)
                WHEN 'ruby' THEN substr(s.rhs, 1, instr(s.rhs, '.new') - 1)
                WHEN 'rust' THEN substr(s.rhs, 1, instr(s.rhs, '::new(') - 1)
                ELSE (SELECT substr(t, 1, min(CASE WHEN instr(t, '(') > 0 THEN instr(t, '(') ELSE 9999 END,
                                               CASE WHEN instr(t, '<') > 0 THEN instr(t, '<') ELSE 9999 END,
                                               CASE WHEN instr(t, '{') > 0 THEN instr(t, '{') ELSE 9999 END,
                                               CASE WHEN instr(t, ';') > 0 THEN instr(t, ';') ELSE 9999 END,
                                               CASE WHEN instr(t, ' ') > 0 THEN instr(t, ' ') ELSE 9999 END) - 1)
                        FROM (SELECT CASE WHEN s.rhs LIKE 'new %' THEN ltrim(substr(s.rhs, 5)) ELSE s.rhs END AS t)) END AS full
    FROM shaped s)
SELECT c.*, substr(c.full, length(rtrim(c.full, 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_$')) + 1) AS cls
  FROM called c;

-- A C# local declared with a type other than the one constructed
-- (`JsonReader r = new JsonTextReader(...)`) has the declared type: the
-- compiler binds its calls to that type's members (which the class made
-- may override), so it is left out.
DELETE FROM tl_typed WHERE (SELECT lang FROM q_lang) = 'csharp'
   AND (SELECT b.qualifier FROM refs b WHERE b.id = tl_typed.id) IS NOT tl_typed.cls;

-- The class made: the target of the reference to its name after the binding
-- on that line (a class, or a member of one such as its constructor) unless
-- it was bound by its name alone (tier2_same_file, tier3_import_boost:
-- `Command::new` bound to another crate's `Command`), else the one class of
-- the project of that name (q_unique_names) unless the file imports the
-- name from a package (q_outside_names); neither, and the local is left
-- out.
ALTER TABLE tl_typed ADD COLUMN made INTEGER;
ALTER TABLE tl_typed ADD COLUMN ckey TEXT;
UPDATE tl_typed SET made = (
  SELECT r.target_id FROM refs r
   WHERE r.file_id = tl_typed.file_id AND r.start_line = tl_typed.line AND r.start_col > tl_typed.end_col
     AND r.name = tl_typed.cls AND r.kind <> 'binding' AND r.target_id IS NOT NULL AND r.resolved_by NOT IN (20, 30)
   ORDER BY r.start_col LIMIT 1);
UPDATE tl_typed SET ckey = CASE
  WHEN made IS NOT NULL THEN COALESCE((SELECT c.ckey FROM q_classes c WHERE c.id = tl_typed.made),
                                      (SELECT m.ckey FROM q_members m WHERE m.id = tl_typed.made))
  WHEN NOT EXISTS (SELECT 1 FROM q_outside_names o WHERE o.file_id = tl_typed.file_id AND o.name = tl_typed.cls)
  THEN (SELECT c.ckey FROM q_unique_names u JOIN q_classes c ON c.id = u.id WHERE u.name = tl_typed.cls) END;
-- In C# the one class of a name is the class made only where its
-- namespace is seen from the calling file (imported, or one the file's
-- declarations lie in): `new Uri(...)` in a file importing `System` is the
-- standard library's, not the project's only `Mono.Security.Uri`.
UPDATE tl_typed SET ckey = NULL
 WHERE made IS NULL AND (SELECT lang FROM q_lang) = 'csharp'
   AND NOT EXISTS (SELECT 1 FROM q_unique_names u JOIN q_classes c ON c.id = u.id
                    WHERE u.name = tl_typed.cls
                      AND (instr(c.qualified_name, '.') = 0
                           OR EXISTS (SELECT 1 FROM imports i WHERE i.file_id = tl_typed.file_id
                                         AND i.module = substr(c.qualified_name, 1, length(c.qualified_name) - length(c.name) - 1))
                           OR EXISTS (SELECT 1 FROM symbols s WHERE s.file_id = tl_typed.file_id
                                         AND s.qualified_name LIKE substr(c.qualified_name, 1, length(c.qualified_name) - length(c.name)) || '%')));
DELETE FROM tl_typed WHERE ckey IS NULL;

-- The members that may answer a call on the local: the class's own and its
-- project ancestors'.
CREATE TEMP TABLE tl_answers AS
SELECT DISTINCT t.ckey, m.name, m.id FROM (SELECT DISTINCT ckey FROM tl_typed) t JOIN q_members m ON m.ckey = t.ckey
UNION
SELECT DISTINCT t.ckey, m.name, m.id FROM (SELECT DISTINCT ckey FROM tl_typed) t JOIN q_ancestry a ON a.ckey = t.ckey
  JOIN q_members m ON m.ckey = a.anc;
CREATE INDEX temp.tl_answers_name ON tl_answers(ckey, name);

-- The calls on each typed local after its binding's line in its function
-- (one on that line is in the value: `other = Dependency.new other.name`
-- reads the earlier `other`).
CREATE TEMP TABLE tl_judged AS
SELECT u.*, t.cls, t.line AS bind_line,
       EXISTS (SELECT 1 FROM tl_answers a WHERE a.ckey = t.ckey AND a.name = u.name) AS declared,
       EXISTS (SELECT 1 FROM tl_answers a WHERE a.ckey = t.ckey AND a.name = u.name AND a.id = u.target_id) AS bound
  FROM tl_typed t JOIN tl_uses u ON u.file_id = t.file_id AND u.qualifier = t.name
   AND u.line > t.line AND u.line <= t.fn_end;

SELECT printf('calls on a local made by a project class''s constructor resolved: %s (%d of %d calls of a method the class ' ||
              'or a project base declares; %d of them bound elsewhere; %d such locals) goal >= 0.9: %s',
              CASE WHEN sum(declared) > 0 THEN printf('%.3f', 1.0 * sum(bound) / sum(declared)) ELSE 'n/a' END,
              COALESCE(sum(bound), 0), COALESCE(sum(declared), 0),
              COALESCE(sum(declared AND NOT bound AND target_id IS NOT NULL), 0), (SELECT count(*) FROM tl_typed),
              CASE WHEN COALESCE(sum(declared), 0) = 0 THEN 'n/a' WHEN sum(bound) >= 0.9 * sum(declared) THEN 'met' ELSE 'NOT met' END)
  FROM tl_judged;
SELECT printf('  missed: %s:%d %s.%s (%s made on line %d) -> %s', f.path, j.line, j.qualifier, j.name, j.cls, j.bind_line,
              CASE WHEN j.target_id IS NULL THEN 'unresolved' ELSE printf('%s (%s)', COALESCE(t.qualified_name, t.name), COALESCE(q.name, j.resolved_by)) END)
  FROM tl_judged j JOIN files f ON f.id = j.file_id LEFT JOIN symbols t ON t.id = j.target_id LEFT JOIN q_rules q ON q.code = j.resolved_by
 WHERE j.declared AND NOT j.bound ORDER BY j.id % 7919, j.id LIMIT (SELECT examples FROM q_params);
