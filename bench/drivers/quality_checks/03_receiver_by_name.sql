-- languages: ruby rust
-- Method calls bound by the method's name alone to a member of a class (a
-- symbol whose parent is a class, module, struct, trait, enum or impl).
-- In Ruby and Rust the standard library's types are everywhere
-- (`configuration.delete(:aliases)` on a Hash, `text.len()` on a str,
-- `now.hour` on a Time), so a project method of the same name, however few
-- the project declares and wherever they lie, is no evidence.
-- First figure: calls on a receiver of unknown type — not the own instance
-- (`self`, `Self`) nor a constant (a class or module, whose type is known):
-- locals, parameters, fields (`self.cache.len()`) and expressions
-- (`a.b().len()`, Ruby's `@x.m`, read off the text: a `.` or `&.` before
-- the name, not after a constant) — bound by any rule of tiers 1 to 3
-- (the name tiers: unique name, same directory, imports, same file).
-- Goal: none.
-- Second figure: calls on the own instance — `self.m` and, in Ruby, a call
-- with no receiver written — bound by any rule but the receiver tier to a
-- member of a class that is neither the calling class (the innermost class
-- whose span holds the call; none at a file's top level) nor one of its
-- project ancestors (a base left unbound counts by its name) nor, for a
-- Ruby module, a class mixing it in (a module calls, but is not counted
-- as the owner: what a module's method binds by name across the modules a
-- class mixes in, `ActiveSupport::Concern`'s `ClassMethods` among them, is
-- not read here). In Ruby every object is an `Object`
-- (and so a `Kernel`), and a class or module is itself an object of the
-- project's reopened `Class` and `Module`: a method of those binds a call
-- in a class or module body outside its methods, in a `def self.m`, and in
-- a module's methods (a module a class extends runs them on the class:
-- `mattr_accessor`, `class_attribute`, `module_parents`). Goal: none.
CREATE TEMP TABLE rn_all AS
SELECT r.id, r.file_id, r.start_line AS line, r.start_col AS col, r.kind, r.name, r.qualifier, r.resolved_by, r.target_id
  FROM refs r JOIN symbols t ON t.id = r.target_id JOIN symbols p ON p.id = t.parent_id
 WHERE r.lang = (SELECT lang FROM q_lang) AND r.kind IN ('method_call', 'call')
   AND p.kind IN ('class', 'module', 'struct', 'interface', 'trait', 'enum', 'impl');
CREATE INDEX temp.rn_all_file ON rn_all(file_id);

-- Ruby keeps no qualifier for a receiver that is no plain name, nor for a
-- call with none: the text before the name tells them apart.
CREATE TEMP TABLE rn_text AS
SELECT j.id, substr(l.text, j.col - 1, 1) = '.' OR substr(l.text, j.col - 2, 2) = '&.' AS dotted,
       EXISTS (SELECT 1 FROM refs rv WHERE rv.file_id = j.file_id AND rv.start_line = j.line AND rv.end_line = j.line
                  AND rv.end_col BETWEEN j.col - 2 AND j.col - 1 AND rv.kind <> 'method_call'
                  AND rv.name GLOB '[A-Z]*') AS constant
  FROM rn_all j JOIN q_file_lines l ON l.file_id = j.file_id AND l.n = j.line
 WHERE (SELECT lang FROM q_lang) = 'ruby' AND j.qualifier IS NULL;
CREATE UNIQUE INDEX temp.rn_text_id ON rn_text(id);

CREATE TEMP TABLE rn_rows AS
SELECT j.* FROM rn_all j LEFT JOIN rn_text x ON x.id = j.id
 WHERE j.kind = 'method_call' AND j.resolved_by < 40
   AND CASE (SELECT lang FROM q_lang)
         WHEN 'ruby' THEN (j.qualifier IS NOT NULL AND j.qualifier <> 'self') OR (x.dotted AND NOT x.constant)
         ELSE j.qualifier IS NULL OR (j.qualifier NOT IN ('self', 'Self') AND NOT j.qualifier GLOB '[A-Z]*') END;

SELECT printf('method calls on a receiver of unknown type bound by a name rule: %d ' ||
              '(of %d method calls bound to a class member by a name rule) goal 0: %s',
              (SELECT count(*) FROM rn_rows), (SELECT count(*) FROM rn_all WHERE kind = 'method_call' AND resolved_by < 40),
              CASE WHEN (SELECT count(*) FROM rn_rows) = 0 THEN 'met' ELSE 'NOT met' END);
SELECT printf('  by rule: %s', group_concat(x, ', ')) FROM (
  SELECT printf('%s %d', COALESCE(q.name, j.resolved_by), count(*)) AS x
    FROM rn_rows j LEFT JOIN q_rules q ON q.code = j.resolved_by GROUP BY j.resolved_by ORDER BY count(*) DESC) HAVING count(*) > 0;
SELECT printf('  bound by name: %s:%d %s.%s -> %s %s (%s)', f.path, j.line, COALESCE(j.qualifier, '(expression)'), j.name,
              t.kind, COALESCE(t.qualified_name, t.name), COALESCE(q.name, j.resolved_by))
  FROM rn_rows j JOIN files f ON f.id = j.file_id JOIN symbols t ON t.id = j.target_id LEFT JOIN q_rules q ON q.code = j.resolved_by
 ORDER BY j.id % 7919, j.id LIMIT (SELECT examples FROM q_params);

-- The own instance's calls and the class each is bound into.
CREATE TEMP TABLE rs_rows AS
SELECT j.*, (SELECT k.class_id FROM q_ref_class k WHERE k.ref_id = j.id) AS class_id,
       (SELECT c.ckey FROM q_classes c JOIN symbols t ON t.parent_id = c.id WHERE t.id = j.target_id AND c.kind <> 'module') AS owner
  FROM rn_all j LEFT JOIN rn_text x ON x.id = j.id
 WHERE j.resolved_by <> 60
   AND ((j.kind = 'method_call' AND j.qualifier = 'self')
        OR ((SELECT lang FROM q_lang) = 'ruby' AND j.qualifier IS NULL AND (j.kind = 'call' OR NOT x.dotted)));
CREATE TEMP TABLE rs_foreign AS
SELECT s.* FROM rs_rows s LEFT JOIN q_classes own ON own.id = s.class_id
 WHERE s.owner IS NOT NULL
   AND (own.ckey IS NULL
        OR (own.ckey <> s.owner
            AND NOT EXISTS (SELECT 1 FROM q_ancestry a WHERE a.ckey = own.ckey AND a.anc = s.owner)
            -- a base left unbound whose name several classes bear may be the owner
            AND NOT EXISTS (SELECT 1 FROM q_supertypes u JOIN q_classes uc ON uc.id = u.owner
                             WHERE u.target_id IS NULL
                               AND u.name = (SELECT min(oc.name) FROM q_classes oc WHERE oc.ckey = s.owner)
                               AND (uc.ckey = own.ckey
                                    OR uc.ckey IN (SELECT a.anc FROM q_ancestry a WHERE a.ckey = own.ckey)))
            AND NOT (own.kind = 'module' AND EXISTS (SELECT 1 FROM q_ancestry a WHERE a.ckey = s.owner AND a.anc = own.ckey))
            -- a mixin left unbound (`include Resolve, Loader` among several
            -- modules named Loader) may be the calling module
            AND NOT (own.kind = 'module'
                     AND EXISTS (SELECT 1 FROM q_supertypes u JOIN q_classes uc ON uc.id = u.owner
                                  WHERE u.target_id IS NULL AND u.name = own.name
                                    AND (uc.ckey = s.owner
                                         OR uc.ckey IN (SELECT a.anc FROM q_ancestry a WHERE a.ckey = s.owner))))
            AND NOT ((SELECT lang FROM q_lang) = 'ruby' AND s.owner IN ('q:Object', 'q:Kernel', 'q:BasicObject'))
            AND NOT ((SELECT lang FROM q_lang) = 'ruby' AND s.owner IN ('q:Module', 'q:Class')
                     AND (own.kind = 'module'
                          OR NOT EXISTS (SELECT 1 FROM symbols m WHERE m.parent_id = own.id AND m.kind = 'method'
                                            AND s.line BETWEEN m.start_line AND m.end_line
                                            AND NOT (m.signature GLOB 'def self.*'
                                                     OR m.signature GLOB 'def ' || own.name || '.*'))))));
-- In Ruby a base left unbound whose class's own bases are left unbound
-- too (Minitest's `class Benchmark < Test` and `class Test < Runnable`,
-- each name borne by several classes) hides the owner from the ancestry
-- above, which reads no base beyond an unbound one: followed here by name
-- through every class of each unbound base's name, as the resolver's walk
-- reads a name its nesting does not decide.
WITH RECURSIVE loose(id, ckey, depth) AS (
  SELECT f.id, own.ckey, 0 FROM rs_foreign f JOIN q_classes own ON own.id = f.class_id
   WHERE (SELECT lang FROM q_lang) = 'ruby'
  UNION
  SELECT l.id, b.ckey, l.depth + 1 FROM loose l JOIN q_classes lc ON lc.ckey = l.ckey
    JOIN q_supertypes u ON u.owner = lc.id AND u.target_id IS NULL JOIN q_classes b ON b.name = u.name
   WHERE l.depth < 8)
DELETE FROM rs_foreign WHERE id IN (
  SELECT l.id FROM loose l JOIN rs_foreign f ON f.id = l.id
   WHERE l.depth > 0
     AND (l.ckey = f.owner OR EXISTS (SELECT 1 FROM q_ancestry a WHERE a.ckey = l.ckey AND a.anc = f.owner)));
-- A Rust type is keyed by its crate above, but a type the calling file
-- imports from another crate (`use bytes::Bytes`, not `std`, `core`,
-- `alloc` nor the own crate) or names with such a path (`impl
-- ResponseBuilderExt for http::response::Builder`) is that crate's: any
-- class of its name outside the caller's crate may be the owner or descend
-- from it. And a class named by a type alias of its crate (rkyv's
-- `Archived<CString>`, `type Archived = ArchivedCString` in `impl Archive
-- for CString`) is a type the check cannot name: not counted.
CREATE TEMP TABLE rs_rust_own AS
SELECT f.id, own.name, own.file_id, own.start_line, substr(own.ckey, 1, length(own.ckey) - length(own.name)) AS crate
  FROM rs_foreign f JOIN q_classes own ON own.id = f.class_id WHERE (SELECT lang FROM q_lang) = 'rust';
DELETE FROM rs_foreign WHERE id IN (
  SELECT o.id FROM rs_rust_own o JOIN rs_foreign f ON f.id = o.id
   WHERE (EXISTS (SELECT 1 FROM refs i
                   WHERE i.name = o.name
                     AND ((i.file_id = (SELECT r.file_id FROM refs r WHERE r.id = o.id) AND i.kind = 'import')
                          OR (i.file_id = o.file_id AND i.start_line = o.start_line AND i.kind = 'type'))
                     AND i.qualifier IS NOT NULL
                     AND ltrim(i.qualifier, ':') || '::' NOT GLOB 'std::*' AND ltrim(i.qualifier, ':') || '::' NOT GLOB 'core::*'
                     AND ltrim(i.qualifier, ':') || '::' NOT GLOB 'alloc::*' AND ltrim(i.qualifier, ':') || '::' NOT GLOB 'crate::*'
                     AND ltrim(i.qualifier, ':') || '::' NOT GLOB 'self::*' AND ltrim(i.qualifier, ':') || '::' NOT GLOB 'super::*')
          AND EXISTS (SELECT 1 FROM q_classes oc
                       WHERE oc.name = o.name AND oc.ckey <> o.crate || o.name
                         AND (oc.ckey = f.owner OR EXISTS (SELECT 1 FROM q_ancestry a WHERE a.ckey = oc.ckey AND a.anc = f.owner))))
      OR EXISTS (SELECT 1 FROM symbols ta JOIN files tf ON tf.id = ta.file_id
                  WHERE ta.name = o.name AND ta.kind = 'type_alias' AND ta.lang = 'rust'
                    AND 'r:' || CASE WHEN instr('/' || tf.path, '/src/') > 0 THEN substr('/' || tf.path, 1, instr('/' || tf.path, '/src/'))
                                     ELSE tf.path END || ':' = o.crate));
SELECT printf('calls on the own instance bound by name outside the calling class''s hierarchy: %d ' ||
              '(of %d such calls bound to a class member by a rule other than the receiver tier) goal 0: %s',
              (SELECT count(*) FROM rs_foreign), (SELECT count(*) FROM rs_rows),
              CASE WHEN (SELECT count(*) FROM rs_foreign) = 0 THEN 'met' ELSE 'NOT met' END);
SELECT printf('  by rule: %s', group_concat(x, ', ')) FROM (
  SELECT printf('%s %d', COALESCE(q.name, j.resolved_by), count(*)) AS x
    FROM rs_foreign j LEFT JOIN q_rules q ON q.code = j.resolved_by GROUP BY j.resolved_by ORDER BY count(*) DESC) HAVING count(*) > 0;
SELECT printf('  outside the hierarchy: %s:%d %s%s in %s -> %s (%s)', f.path, j.line, COALESCE(j.qualifier || '.', ''), j.name,
              COALESCE(c.name, '(top level)'), COALESCE(t.qualified_name, t.name), COALESCE(q.name, j.resolved_by))
  FROM rs_foreign j JOIN files f ON f.id = j.file_id JOIN symbols t ON t.id = j.target_id
  LEFT JOIN symbols c ON c.id = j.class_id LEFT JOIN q_rules q ON q.code = j.resolved_by
 ORDER BY j.id % 7919, j.id LIMIT (SELECT examples FROM q_params);
