;; Loops forever, in "manifest" and in "resolve".
(module
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 0))
  (func (export "manifest") (result i64)
    (loop $forever (br $forever))
    (i64.const 0))
  (func (export "resolve") (param i32 i32) (result i64)
    (loop $forever (br $forever))
    (i64.const 0)))
