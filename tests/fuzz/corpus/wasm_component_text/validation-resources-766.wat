(component (type $T (tuple u32))
    (core func (canon resource.drop $T)))
