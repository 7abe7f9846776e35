(component (core module $M
    (func (export "dtor") (param i32)))
  (core instance $m (instantiate $M))
  (type $R (resource (rep i32) (dtor (core func $m "dtor"))))
  (core func (canon resource.new $R)))
