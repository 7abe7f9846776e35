(component (type $r' (resource (rep i32)))
  (export $r "r" (type $r'))

  (core func $resource.new (canon resource.new $r))
  (core func $resource.rep (canon resource.rep $r))

  (func (export "new") (param "x" u32) (result (own $r))
    (canon lift (core func $resource.new)))
  (func (export "rep") (param "x" u32) (result u32)
    (canon lift (core func $resource.rep)))
)
