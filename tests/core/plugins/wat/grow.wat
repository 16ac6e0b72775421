;; Reports what memory.grow gave past the limit and then within it: two i32 at offset 0.
(module
  (memory (export "memory") 1)
  (func (export "manifest") (result i64)
    (i32.store (i32.const 0) (memory.grow (i32.const 1024)))
    (i32.store (i32.const 4) (memory.grow (i32.const 1023)))
    (i64.const 8)))
