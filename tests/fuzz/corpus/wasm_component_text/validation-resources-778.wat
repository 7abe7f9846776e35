(component (type $C (component))
    (core func (canon resource.drop $C)))
