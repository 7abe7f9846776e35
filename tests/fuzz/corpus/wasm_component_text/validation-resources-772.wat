(component (type $C (component))
    (core func (canon resource.new $C)))
