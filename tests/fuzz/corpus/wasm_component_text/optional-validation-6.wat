(component (core module $M (func (export "f")))
  (core instance $m (instantiate $M))
  (func $f optional (canon lift (core func $m "f")))
  (canon optional.present (func $f) (core global)))
