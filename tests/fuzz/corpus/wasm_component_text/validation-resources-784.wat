(component (core func (canon resource.drop 100)))
