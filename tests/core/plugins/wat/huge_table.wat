;; A table of 2^32 - 1 elements.
(module
  (memory (export "memory") 1)
  (table 4294967295 funcref)
  (func (export "manifest") (result i64) (i64.const 0)))
