-- languages: python typescript javascript php ruby rust csharp
-- Classes recorded as extending themselves: a supertype reference (a base,
-- an implemented interface, `impl Trait for T`) bound to the very class
-- whose declaration holds it, the innermost class whose line span holds the
-- reference (`class RecursiveDirectoryIterator extends
-- \RecursiveDirectoryIterator` bound to itself makes its `parent::m()` calls
-- look like calls of its own methods); a type argument of the supertype
-- (`IEquatable<TypeName>`) is not one. Denominator: the resolved supertype
-- references. Goal: none.
-- Ruby refuses a module that includes itself: a mixin of a module within
-- its own span lies in an anonymous module or class its body makes
-- (`Module.new do include MakeMakefile end`), which is no declaration.
CREATE TEMP TABLE se_rows AS
SELECT s.id, s.owner, s.target_id, r.file_id, r.start_line AS line, r.start_col AS col, r.name, r.resolved_by,
       s.target_id = s.owner AND NOT (r.lang = 'ruby' AND (SELECT c.kind FROM q_classes c WHERE c.id = s.owner) = 'module') AS wrong
  FROM q_supertypes s JOIN refs r ON r.id = s.id
 WHERE s.target_id IS NOT NULL;
-- A type argument of a supertype (`IEquatable<TypeName>`, `Base[Node]`,
-- `Into<Option<<Self as Nullable>::Wrapped>>`) may name the class itself:
-- a reference with more `<` or `[` than `>` or `]` before it on its line is
-- not counted as the class's own supertype.
UPDATE se_rows SET wrong = 0
 WHERE wrong AND (SELECT (length(p) - length(replace(replace(p, '<', ''), '[', ''))) >
                         (length(p) - length(replace(replace(p, '>', ''), ']', '')))
                    FROM (SELECT substr(l.text, 1, se_rows.col - 1) AS p FROM q_file_lines l
                           WHERE l.file_id = se_rows.file_id AND l.n = se_rows.line));

SELECT printf('classes recorded as extending themselves: %d (of %d resolved supertype references) goal 0: %s',
              COALESCE(sum(wrong), 0), count(*), CASE WHEN COALESCE(sum(wrong), 0) = 0 THEN 'met' ELSE 'NOT met' END)
  FROM se_rows;
SELECT printf('  by rule: %s', group_concat(x, ', ')) FROM (
  SELECT printf('%s %d', COALESCE(q.name, j.resolved_by), count(*)) AS x
    FROM se_rows j LEFT JOIN q_rules q ON q.code = j.resolved_by WHERE j.wrong
   GROUP BY j.resolved_by ORDER BY count(*) DESC) HAVING count(*) > 0;
SELECT printf('  wrong: %s:%d %s %s extends itself (%s)', f.path, j.line, c.kind, c.qualified_name, COALESCE(q.name, j.resolved_by))
  FROM se_rows j JOIN files f ON f.id = j.file_id JOIN q_classes c ON c.id = j.owner LEFT JOIN q_rules q ON q.code = j.resolved_by
 WHERE j.wrong ORDER BY j.id % 7919, j.id LIMIT (SELECT examples FROM q_params);
