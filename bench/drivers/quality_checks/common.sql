-- What the index-wide checks share, as temporary tables of the session
-- (the index itself is opened read-only). The caller has made q_lang(lang),
-- the one language measured, and q_params(examples), how many rows each
-- check shows.
--
-- A class is a symbol of kind class, struct, interface, trait or enum, a
-- Rust impl block (which holds the methods of the type it names) or a Ruby
-- module (whose methods run on the object of a class mixing it in, or on
-- the module itself). In C# and Ruby a class may be declared in several
-- places (partial classes, reopened classes): there the declarations of one
-- full name are one class; a Ruby declaration written with a path (`class
-- Net::HTTP` at the top, whose qualified name holds `HTTP` only) is named
-- by the declarations around it and that path. In Rust a type and its impl
-- blocks are one class within a crate (the path up to its `src/` directory;
-- a file outside one is a crate of its own), by the type's name: an impl
-- block's qualified name holds the module it lies in (`impl Serialize for
-- Month` in `mod month_serde` is `month_serde::Month`), not the type's
-- (types of one name in several modules of a crate are one class here).
-- Elsewhere each declaration is a class of its own (Python and TypeScript
-- qualified names do not hold the module). `ckey` names the class.
CREATE TEMP TABLE q_classes AS
SELECT s.id, s.file_id, s.name, s.kind, s.qualified_name, s.start_line, s.end_line, s.start_col, s.end_col,
       CASE WHEN s.lang = 'ruby' AND s.qualified_name IS NOT NULL
            THEN 'q:' || (WITH w(written) AS (
                            SELECT substr(x.t, 1, instr(replace(replace(replace(replace(replace(x.t || ' ', '<', ' '), ';', ' '),
                                                                                    '(', ' '), char(10), ' '), char(9), ' '), ' ') - 1)
                              FROM (SELECT ltrim(substr(s.signature, instr(s.signature, ' ') + 1)) AS t) x)
                          SELECT CASE WHEN written GLOB '*::' || s.name AND length(written) > length(s.name) + 2
                                           AND substr(s.qualified_name, length(s.qualified_name) - length(s.name) + 1) = s.name
                                      THEN CASE WHEN substr(written, 1, 2) = '::' THEN substr(written, 3)
                                                ELSE substr(s.qualified_name, 1, length(s.qualified_name) - length(s.name)) || written END
                                      ELSE s.qualified_name END FROM w)
            WHEN s.lang = 'csharp' AND s.qualified_name IS NOT NULL THEN 'q:' || s.qualified_name
            WHEN s.lang = 'rust' AND s.qualified_name IS NOT NULL
            THEN 'r:' || CASE WHEN instr('/' || f.path, '/src/') > 0 THEN substr('/' || f.path, 1, instr('/' || f.path, '/src/'))
                              ELSE f.path END || ':' || s.name
            ELSE 'i:' || s.id END AS ckey
  FROM symbols s JOIN files f ON f.id = s.file_id
 WHERE s.lang = (SELECT lang FROM q_lang)
   AND (s.kind IN ('class', 'struct', 'interface', 'trait', 'enum', 'impl') OR (s.lang = 'ruby' AND s.kind = 'module'));
CREATE UNIQUE INDEX temp.q_classes_id ON q_classes(id);
CREATE INDEX temp.q_classes_span ON q_classes(file_id, start_line, end_line);
CREATE INDEX temp.q_classes_name ON q_classes(name);
CREATE INDEX temp.q_classes_key ON q_classes(ckey);

-- The members of each class: symbols whose parent is one of its declarations.
CREATE TEMP TABLE q_members AS
SELECT c.ckey, s.name, s.id, s.kind FROM symbols s JOIN q_classes c ON c.id = s.parent_id;
CREATE INDEX temp.q_members_key ON q_members(ckey, name);
CREATE INDEX temp.q_members_id ON q_members(id);

-- The class a reference lies in: the innermost class whose span holds it
-- (by column too: a minified file declares every class on one line).
CREATE TEMP VIEW q_ref_class AS
SELECT r.id AS ref_id,
       (SELECT c.id FROM q_classes c
         WHERE c.file_id = r.file_id AND c.start_line <= r.start_line AND c.end_line >= r.start_line
           AND (c.start_line < r.start_line OR c.start_col <= r.start_col)
           AND (c.end_line > r.start_line OR c.end_col >= r.start_col)
         ORDER BY c.end_line - c.start_line, c.start_line DESC, c.start_col DESC LIMIT 1) AS class_id
  FROM refs r;

-- The classes that alone in the language bear their name: where the
-- resolver left a base or a constructor's class unbound, such a name still
-- places it in the project. Not in PHP and Rust, whose unbound names are
-- mostly names from outside with the short name of a project class
-- (`\Exception`, `Ord`, `String::new()`, `Vec::new()`).
CREATE TEMP TABLE q_unique_names AS
SELECT name, min(id) AS id FROM q_classes
 WHERE kind <> 'impl' AND (SELECT lang FROM q_lang) NOT IN ('php', 'rust')
 GROUP BY name HAVING count(DISTINCT ckey) = 1;
CREATE UNIQUE INDEX temp.q_unique_names_name ON q_unique_names(name);

-- Names a JavaScript or TypeScript file imports from a package by its bare
-- name (`import { Curve } from 'three'`): the package's module is whatever
-- its manifest names (three.js's `build/three.module.js`, a bundle that
-- holds a copy of every class), so an unbound such name is not placed by a
-- project class of the same name.
CREATE TEMP TABLE q_outside_names AS
SELECT DISTINCT i.file_id, i.bound_name AS name FROM imports i
 WHERE i.lang IN ('javascript', 'typescript') AND i.lang = (SELECT lang FROM q_lang)
   AND i.module NOT GLOB '.*' AND i.module NOT GLOB '/*' AND i.bound_name <> '';
CREATE UNIQUE INDEX temp.q_outside_names_at ON q_outside_names(file_id, name);

-- Inheritance, as the project declares it: a supertype reference (the
-- supertype role: `class A(B)`, `extends`, `implements`, `: Base`, `< Base`,
-- `impl Trait for T`) makes the class it lies in inherit from its target
-- when that is another class, or, unresolved, from the one class of its
-- name ('by_name').
CREATE TEMP TABLE q_supertypes AS
SELECT r.id, r.file_id, r.name, r.target_id, (SELECT k.class_id FROM q_ref_class k WHERE k.ref_id = r.id) AS owner
  FROM refs r
 WHERE r.lang = (SELECT lang FROM q_lang) AND (r.roles & 1048576) <> 0;
-- Ruby's `class NoArgument < self` in the body of `class Switch` extends
-- Switch, which no supertype reference names.
CREATE TEMP TABLE q_edges AS
SELECT DISTINCT o.ckey AS ckey, b.ckey AS base, CASE WHEN s.target_id IS NULL THEN 'by_name' ELSE 'resolved' END AS how
  FROM q_supertypes s JOIN q_classes o ON o.id = s.owner
  JOIN q_classes b ON b.id = COALESCE(s.target_id, (SELECT u.id FROM q_unique_names u WHERE u.name = s.name
                                                        AND NOT EXISTS (SELECT 1 FROM q_outside_names o
                                                                         WHERE o.file_id = s.file_id AND o.name = s.name)))
 WHERE b.ckey <> o.ckey
UNION
SELECT c.ckey, o.ckey, 'resolved'
  FROM q_classes c JOIN symbols cs ON cs.id = c.id JOIN symbols os ON os.id = cs.parent_id AND os.kind = 'class'
  JOIN q_classes o ON o.id = os.id
 WHERE cs.lang = 'ruby' AND cs.kind = 'class' AND o.ckey <> c.ckey
   AND (SELECT trim(substr(x.l, instr(x.l, '<') + 1)) GLOB 'self' OR trim(substr(x.l, instr(x.l, '<') + 1)) GLOB 'self[ ;#]*'
          FROM (SELECT substr(cs.signature, 1, instr(cs.signature || char(10), char(10)) - 1) AS l) x WHERE instr(x.l, '<') > 0);
CREATE INDEX temp.q_edges_key ON q_edges(ckey);

-- Every project ancestor of a class (its bases, their bases, ...), nearest
-- depth first; never the class itself.
CREATE TEMP TABLE q_ancestry AS
WITH RECURSIVE a(ckey, anc, depth) AS (
  SELECT ckey, base, 1 FROM q_edges
  UNION
  SELECT a.ckey, e.base, a.depth + 1 FROM a JOIN q_edges e ON e.ckey = a.anc
   WHERE a.depth < 16 AND e.base <> a.ckey)
SELECT ckey, anc, min(depth) AS depth FROM a GROUP BY ckey, anc;
CREATE INDEX temp.q_ancestry_key ON q_ancestry(ckey, anc);

-- A file's lines from the text the index keeps of it (the search table's
-- copy), numbered from 1; `text` has no line break. Columns of references
-- count characters from 1, as substr() does.
CREATE TEMP VIEW q_file_lines AS
SELECT c.id AS file_id, CAST(j.key + 1 AS INTEGER) AS n, j.value AS text
  FROM files_fts_content c,
       json_each('[' || replace(replace(replace(json_quote(c.c1), '\\', char(1)), '\n', '","'), char(1), '\\') || ']') j;
