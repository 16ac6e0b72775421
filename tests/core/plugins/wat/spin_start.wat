;; Its start function never returns: the module cannot even be instantiated.
(module
  (memory (export "memory") 1)
  (func $forever (loop $l (br $l)))
  (start $forever)
  (func (export "manifest") (result i64) (i64.const 0)))
