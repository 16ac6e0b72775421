;; Packed results at the edges of the output limit and of the memory (16 pages: 1 MiB).
(module
  (memory (export "memory") 16)
  (func (export "exact") (result i64) (i64.const 1048576))
  (func (export "over") (result i64) (i64.const 1048577))
  (func (export "empty") (result i64) (i64.const 0))
  (func (export "outside") (result i64) (i64.const 0xffffffff00000002))
  (func (export "high") (result i64) (i64.const 0x000fffff00000002))
  (func (export "traps") (result i64) (unreachable))
  (func (export "wrong") (param i32) (result i32) (i32.const 0)))
