;; Grows its table past the element cap: table.grow gives -1, as memory.grow does.
(module
  (memory (export "memory") 1)
  (table $t 1 funcref)
  (func (export "manifest") (result i64)
    (i32.store (i32.const 0) (table.grow $t (ref.null func) (i32.const 20000000)))
    (i64.const 4)))
