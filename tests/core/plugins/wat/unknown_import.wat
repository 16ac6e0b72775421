(module
  (import "orvane" "exec" (func (param i32 i32) (result i32)))
  (memory (export "memory") 1)
  (func (export "manifest") (result i64) (i64.const 0)))
