-- languages: python typescript javascript php ruby csharp
-- Inherited calls on the own instance resolved into the project's bases:
-- `self.m()` and `cls.m()` (Python), `this.m()` (TypeScript, JavaScript,
-- C#), `$this->m()`, `self::m()` and `static::m()` (PHP), `self.m` (Ruby),
-- in a class C (the innermost class whose line span holds the call) that
-- declares no member named m. Denominator: those where a project ancestor
-- of C (its bases, their bases, ...) declares a member named m. Figure: the
-- part bound to such a declaration (the nearest ancestor's first; how many
-- are not is shown). Goal: 0.9 or more. A Ruby attribute (`attr_accessor
-- :m`, a field) is the member of the calls `m` and `m=`; an `attr_reader`
-- of the first only, an `attr_writer` of the second only.
CREATE TEMP TABLE ic_members AS
SELECT m.ckey, m.name AS call, m.id FROM q_members m JOIN symbols s ON s.id = m.id
 WHERE NOT ((SELECT lang FROM q_lang) = 'ruby' AND m.kind = 'field' AND COALESCE(s.signature, '') LIKE 'attr\_writer %' ESCAPE '\')
UNION ALL
SELECT m.ckey, m.name || '=', m.id FROM q_members m JOIN symbols s ON s.id = m.id
 WHERE (SELECT lang FROM q_lang) = 'ruby' AND m.kind = 'field' AND COALESCE(s.signature, '') NOT LIKE 'attr\_reader %' ESCAPE '\';
CREATE INDEX temp.ic_members_key ON ic_members(ckey, call);

CREATE TEMP TABLE ic_rows AS
SELECT r.id, r.file_id, r.start_line AS line, r.name, r.qualifier, r.resolved_by, r.target_id,
       (SELECT k.class_id FROM q_ref_class k WHERE k.ref_id = r.id) AS class_id
  FROM refs r
 WHERE r.lang = (SELECT lang FROM q_lang)
   AND CASE r.lang
         WHEN 'python' THEN r.kind = 'method_call' AND r.qualifier IN ('self', 'cls')
         WHEN 'php' THEN (r.kind = 'method_call' AND r.qualifier = '$this') OR (r.kind = 'call' AND r.qualifier IN ('self', 'static'))
         WHEN 'ruby' THEN r.kind = 'method_call' AND r.qualifier = 'self'
         ELSE r.kind = 'method_call' AND r.qualifier = 'this' END;

CREATE TEMP TABLE ic_judged AS
SELECT s.*, own.ckey AS ckey, own.qualified_name AS cname,
       (SELECT min(a.depth) FROM q_ancestry a JOIN ic_members m ON m.ckey = a.anc AND m.call = s.name
         WHERE a.ckey = own.ckey) AS nearest,
       (SELECT min(a.depth) FROM q_ancestry a JOIN ic_members m ON m.ckey = a.anc AND m.call = s.name
         WHERE a.ckey = own.ckey AND m.id = s.target_id) AS bound_depth
  FROM ic_rows s JOIN q_classes own ON own.id = s.class_id
 WHERE NOT EXISTS (SELECT 1 FROM ic_members m WHERE m.ckey = own.ckey AND m.call = s.name);

SELECT printf('inherited calls on the own instance resolved into a project base: %s (%d of %d calls of a method the class ' ||
              'does not declare and a project base does; %d of them bound elsewhere, %d not to the nearest declaration) goal >= 0.9: %s',
              CASE WHEN sum(nearest IS NOT NULL) > 0 THEN printf('%.3f', 1.0 * sum(bound_depth IS NOT NULL) / sum(nearest IS NOT NULL)) ELSE 'n/a' END,
              COALESCE(sum(bound_depth IS NOT NULL), 0), COALESCE(sum(nearest IS NOT NULL), 0),
              COALESCE(sum(nearest IS NOT NULL AND target_id IS NOT NULL AND bound_depth IS NULL), 0),
              COALESCE(sum(bound_depth > nearest), 0),
              CASE WHEN COALESCE(sum(nearest IS NOT NULL), 0) = 0 THEN 'n/a'
                   WHEN sum(bound_depth IS NOT NULL) >= 0.9 * sum(nearest IS NOT NULL) THEN 'met' ELSE 'NOT met' END)
  FROM ic_judged;
SELECT printf('  missed: %s:%d %s%s%s in %s -> %s', f.path, j.line, j.qualifier,
              CASE WHEN j.qualifier = '$this' THEN '->' WHEN j.qualifier IN ('self', 'static') AND (SELECT lang FROM q_lang) = 'php' THEN '::' ELSE '.' END,
              j.name, j.cname,
              CASE WHEN j.target_id IS NULL THEN 'unresolved' ELSE printf('%s (%s)', COALESCE(t.qualified_name, t.name), COALESCE(q.name, j.resolved_by)) END)
  FROM ic_judged j JOIN files f ON f.id = j.file_id LEFT JOIN symbols t ON t.id = j.target_id LEFT JOIN q_rules q ON q.code = j.resolved_by
 WHERE j.nearest IS NOT NULL AND j.bound_depth IS NULL ORDER BY j.id % 7919, j.id LIMIT (SELECT examples FROM q_params);
